/*
 * Runs the real parser on made-up command lines and checks both results: the settings returned and
 * the exact log lines, whose order is part of what is tested. The fixture pins PWD, because the
 * default Workdir is built from it. Inputs that end the process run as death tests, which check
 * the exit status and the text on standard error.
 */
#include "Quenvar/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "utils/testing/log_capture.h"

namespace quenvar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using utils::testing::LogCapture;

// Runs parseCommandLine on "Quenvar" and the arguments.
DaemonSettings Parse(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which lives until this function returns. No null
  // entry closes the array, so argc alone marks its end.
  std::vector<const char*> argv{"Quenvar"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Gives each test the same PWD, so default paths start with /srv/relay. The environment belongs to
// the whole process, so the earlier value is put back afterwards.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pwd = std::getenv("PWD");
    // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
    // returned.
    if (pwd) savedPwd_ = pwd;
    setenv("PWD", "/srv/relay", 1);
  }
  void TearDown() override {
    if (savedPwd_) {
      setenv("PWD", savedPwd_->c_str(), 1);
    } else {
      // An empty optional means PWD was not set at all, which differs from being set to an empty
      // text.
      unsetenv("PWD");
    }
  }
  std::optional<std::string> savedPwd_;
};

// The whole text is compared, so a changed default, help text or flag name must be changed here
// too. Flags appear in alphabetical order, not in the order of definition. Text defaults are
// quoted, and a false switch or an empty text shows no default.
TEST_F(CommandLineTest, UsageShowsEveryFlagWithItsDefaultAndHelpText) {
  utils::FlagSet flags("Quenvar");
  defineFlags(flags, "/srv/relay/build/server");
  EXPECT_EQ(flags.Usage(),
            "Usage of Quenvar:\n"
            "  -DefaultGasPrice int\n"
            "    \tRelay's default gasPrice per (non-relayed) transaction in wei (default "
            "1000000000)\n"
            "  -DevMode\n"
            "    \tEnable developer mode (do not retry unconfirmed txs, do not cache account "
            "nonce)\n"
            "  -EthereumNodeUrl string\n"
            "    \tThe relay's ethereum node (default \"http://localhost:8545\")\n"
            "  -Fee int\n"
            "    \tRelay's per transaction fee (default 70)\n"
            "  -GasLimit uint\n"
            "    \tRelay's gas limit per transaction (default 100000)\n"
            "  -GasPricePercent int\n"
            "    \tRelay's gas price increase as percentage from current average. GasPrice = "
            "(100+GasPricePercent)/100 * eth_gasPrice()  (default 10)\n"
            "  -LogBlockRange uint\n"
            "    \tThe most blocks one log query to the node may span (hosted nodes refuse wider "
            "ranges) (default 2000)\n"
            "  -OwnerAddress string\n"
            "    \tRelay's owner address (default "
            "\"0x0000000000000000000000000000000000000000\")\n"
            "  -Port string\n"
            "    \tRelay server's port\n"
            "  -RegistrationBlockRate uint\n"
            "    \tRelay registeration rate (in blocks) (default 5800)\n"
            "  -RelayHubAddress string\n"
            "    \tRelayHub address (default \"0x254dffcd3277c0b1660f6d42efbb754edababc2b\")\n"
            "  -ShortSleep\n"
            "    \tWhether we wait after calls to blockchain or return (almost) immediately\n"
            "  -StakeAmount int\n"
            "    \tRelay's stake (in wei) (default 10000000000000000)\n"
            "  -UnstakeDelay int\n"
            "    \tRelay's time delay before being able to unsatke from relayhub (in days) "
            "(default 1200)\n"
            "  -Url string\n"
            "    \tRelay server's url  (default \"http://localhost:8090\")\n"
            "  -Workdir string\n"
            "    \tThe relay server's workdir (default \"/srv/relay/build/server\")\n");
}

TEST_F(CommandLineTest, DefaultsAndTheirLogLines) {
  // The capture has to exist before parsing, because the lines are logged during the call.
  LogCapture log;
  DaemonSettings settings = Parse({});
  const relay::RelayParams& p = settings.params;
  EXPECT_TRUE(p.OwnerAddress.IsZero());
  EXPECT_EQ(p.Fee, 70);
  EXPECT_EQ(p.Url, "http://localhost:8090");
  // The Port flag's own default is empty; 8090 is taken from the default Url.
  EXPECT_EQ(p.Port, "8090");
  // Hex() gives lower case here, while the log line below shows the same address in checksummed
  // mixed case.
  EXPECT_EQ(p.RelayHubAddress.Hex(), "0x254dffcd3277c0b1660f6d42efbb754edababc2b");
  EXPECT_EQ(p.StakeAmount, eth::BigInt("10000000000000000"));
  EXPECT_EQ(p.GasLimit, 100000u);
  EXPECT_EQ(p.DefaultGasPrice, 1000000000);
  EXPECT_EQ(p.GasPricePercent, 10);
  EXPECT_EQ(p.UnstakeDelay, 1200);
  EXPECT_EQ(p.RegistrationBlockRate, 5800u);
  EXPECT_EQ(p.LogBlockRange, 2000u);
  EXPECT_EQ(p.EthereumNodeURL, "http://localhost:8545");
  EXPECT_FALSE(p.DevMode);
  EXPECT_FALSE(p.PrivateKey.Valid());
  EXPECT_EQ(p.DBFile, "/srv/relay/build/server/db");
  EXPECT_EQ(settings.keyDir, "/srv/relay/build/server/keystore");
  EXPECT_FALSE(settings.shortSleep);
  // The list must match completely, so it also proves that the default addresses cause no warning
  // and that switches left off are not mentioned.
  EXPECT_THAT(log.Lines(),
              ElementsAre("Using default published port given in url: 8090",
                          "Using RelayHub address: 0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B",
                          "Using workdir: /srv/relay/build/server"));
}

// Mixes the accepted spellings: a value as the next argument or after "=", a negative number as a
// separate argument, and a switch alone or with "=true". Zero and negative numbers pass through
// unchanged.
TEST_F(CommandLineTest, DerivedValues) {
  LogCapture log;
  DaemonSettings settings = Parse({"-Fee",
                                   "010",
                                   "-StakeAmount",
                                   "0x10",
                                   "-GasPricePercent=-100",
                                   "-UnstakeDelay",
                                   "-5",
                                   "-OwnerAddress",
                                   "0x1234",
                                   "-RelayHubAddress",
                                   "xyz",
                                   "-GasLimit",
                                   "0",
                                   "-DefaultGasPrice",
                                   "0",
                                   "-RegistrationBlockRate",
                                   "18446744073709551615",
                                   "-EthereumNodeUrl",
                                   "ws://node:8546",
                                   "-Workdir",
                                   "/w//x/",
                                   "-ShortSleep",
                                   "-DevMode=true"});
  const relay::RelayParams& p = settings.params;
  // A leading 0 means octal, so 010 is 1*8 + 0 = 8; in the same way 0x10 is read as 16.
  EXPECT_EQ(p.Fee, 8);
  EXPECT_EQ(p.StakeAmount, 16);
  EXPECT_EQ(p.GasPricePercent, -100);
  EXPECT_EQ(p.UnstakeDelay, -5);
  EXPECT_EQ(eth::Checksum(p.OwnerAddress), "0x0000000000000000000000000000000000001234");
  EXPECT_TRUE(p.RelayHubAddress.IsZero());
  EXPECT_EQ(p.GasLimit, 0u);
  EXPECT_EQ(p.DefaultGasPrice, 0);
  // This is 2^64 - 1, the largest value the unsigned flag can hold.
  EXPECT_EQ(p.RegistrationBlockRate, 18446744073709551615u);
  EXPECT_EQ(p.EthereumNodeURL, "ws://node:8546");
  // Joining folds the double slash and drops the trailing one, whereas the workdir log line shows
  // the text as it was typed.
  EXPECT_EQ(p.DBFile, "/w/x/db");
  EXPECT_EQ(settings.keyDir, "/w/x/keystore");
  EXPECT_TRUE(settings.shortSleep);
  EXPECT_TRUE(p.DevMode);
  EXPECT_THAT(log.Lines(),
              ElementsAre("Using default published port given in url: 8090",
                          "Warning: -OwnerAddress \"0x1234\" is not 40 hexadecimal digits; it is "
                          "read as 0x0000000000000000000000000000000000001234",
                          "Warning: -RelayHubAddress \"xyz\" is not 40 hexadecimal digits; it is "
                          "read as 0x0000000000000000000000000000000000000000",
                          "Using RelayHub address: "
                          "0x0000000000000000000000000000000000000000",
                          "Using workdir: /w//x/", "Using short sleep", "Using dev mode"));
}

TEST_F(CommandLineTest, LenientAddressesWithAWarningForAnythingButFortyDigits) {
  struct Case {
    std::string in;
    const char* want;
    const char* quoted;  // null: no warning
  };
  // Characters are taken in pairs, with a 0 put in front of an odd count. "12\n34" has five
  // characters, so it reads as 01 and then stops at the pair holding the newline, leaving 1.
  // "12zz34" stops after 12. Of 44 digits the last 40 remain, so the leading aabb is lost. In the
  // row ending in g the last pair fails, leaving 19 bytes behind a zero byte.
  const Case cases[] = {
      {"0x1234", "0x0000000000000000000000000000000000001234", "\"0x1234\""},
      {"0X1234", "0x0000000000000000000000000000000000001234", "\"0X1234\""},
      {"123", "0x0000000000000000000000000000000000000123", "\"123\""},
      {"xyz", "0x0000000000000000000000000000000000000000", "\"xyz\""},
      {"12zz34", "0x0000000000000000000000000000000000000012", "\"12zz34\""},
      {"", "0x0000000000000000000000000000000000000000", "\"\""},
      {"0xaabbccddeeff00112233445566778899aabbccddeeff",
       "0xCcDdeeFF00112233445566778899AAbBCCDDEEFF",
       "\"0xaabbccddeeff00112233445566778899aabbccddeeff\""},
      {"0x" + std::string(39, 'a') + "g", "0x00AAAaaAAAaaaAaAAaAaAaAaaaAAAAaAAAAAaaAA",
       "\"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag\""},  // 40 characters, one no digit
      {"12\n34", "0x0000000000000000000000000000000000000001", "\"12\\n34\""},
      {"0x254dffcd3277c0b1660f6d42efbb754edababc2b", "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B",
       nullptr},
      {"254DFFCD3277C0B1660F6D42EFBB754EDABABC2B", "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B",
       nullptr},
      {"0X254dffcd3277C0b1660F6d42EFbB754edaBAbC2B", "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    LogCapture log;
    // Both flags get the same text, so a malformed one must give two warnings, the owner's first.
    DaemonSettings settings = Parse({"-OwnerAddress", c.in, "-RelayHubAddress", c.in});
    const relay::RelayParams& p = settings.params;
    EXPECT_EQ(eth::Checksum(p.OwnerAddress), c.want);
    std::vector<std::string> want;
    if (c.quoted) {
      for (const char* flag : {"OwnerAddress", "RelayHubAddress"}) {
        want.push_back(std::string("Warning: -") + flag + " " + c.quoted +
                       " is not 40 hexadecimal digits; it is read as " + c.want);
      }
    }
    want.push_back(std::string("Using RelayHub address: ") + c.want);
    std::vector<std::string> lines = log.Lines();
    lines.erase(lines.begin());  // the port line
    // Cuts off the workdir line that follows. An unexpected warning would still fail the test,
    // because warnings come before the RelayHub line.
    lines.resize(std::min(lines.size(), want.size()));
    EXPECT_EQ(lines, want);
  }
}

TEST_F(CommandLineTest, PortRule) {
  struct Case {
    std::vector<std::string> args;
    const char* port;
    bool logged;
  };
  // The Url has to be the last argument in every row, since the checks below read it back with
  // args.back().
  const Case cases[] = {
      {{"-Port", "9000", "-Url", "http://localhost:8090"}, "9000", false},
      {{"-Url", "http://localhost:8090"}, "8090", true},
      {{"-Url", "https://relay.example.com:443/path?q"}, "443", true},
      {{"-Url", "http://localhost"}, "", false},
      {{"-Url", "http://localhost:/x"}, "", false},
      {{"-Url", "localhost:8090"}, "", false},  // a scheme "localhost", no authority
      {{"-Url", ""}, "", false},
      {{"-Url", "http://[::1]:7000"}, "7000", true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    DaemonSettings settings = Parse(c.args);
    const relay::RelayParams& p = settings.params;
    EXPECT_EQ(p.Port, c.port) << c.args.back();
    EXPECT_EQ(p.Url, c.args.back()) << "the URL is never changed";
    const std::string line = std::string("Using default published port given in url: ") + c.port;
    // The port line, when there is one, comes first. Otherwise the RelayHub line is in front, so
    // the list is not empty.
    EXPECT_EQ(log.Lines().front() == line, c.logged) << c.args.back();
  }
}

TEST_F(CommandLineTest, WorkdirWithoutPwdIsRelative) {
  // TearDown restores the variable, so later tests are not affected.
  unsetenv("PWD");
  EXPECT_EQ(defaultWorkdir(), "build/server");
  DaemonSettings settings = Parse({});
  const relay::RelayParams& p = settings.params;
  EXPECT_EQ(p.DBFile, "build/server/db");
  EXPECT_EQ(settings.keyDir, "build/server/keystore");
}

// "extra" ends the flags, so the second -Fee is not read and is not an error either: the fee stays
// 5, not 6.
TEST_F(CommandLineTest, ParsingStopsAtTheFirstNonFlag) {
  DaemonSettings settings = Parse({"-Fee", "5", "extra", "-Fee", "6"});
  const relay::RelayParams& p = settings.params;
  EXPECT_EQ(p.Fee, 5);
}

// The dying process must write its lines to standard error.
void ParseToStderr(std::vector<std::string> args) {
  // Runs in the death test's child process, so the parent's log sink is left alone.
  utils::SetLogSink(nullptr);
  Parse(std::move(args));
}

// Status 2 comes from flag parsing, including a plain -h, and status 1 from the fatal log line for
// the Url. A leading ^ requires that nothing is printed before the message, and a closing $ that
// nothing follows it.
TEST_F(CommandLineTest, FailuresEndTheProcess) {
  using ::testing::ExitedWithCode;
  EXPECT_EXIT(ParseToStderr({"-GasLimit", "-1"}), ExitedWithCode(2),
              "^invalid value \"-1\" for flag -GasLimit: parse error\nUsage of Quenvar:\n");
  EXPECT_EXIT(ParseToStderr({"-Fee", "x"}), ExitedWithCode(2),
              "invalid value \"x\" for flag -Fee: parse error\nUsage of Quenvar:\n");
  EXPECT_EXIT(ParseToStderr({"-Nope"}), ExitedWithCode(2), "flag provided but not defined: -Nope");
  EXPECT_EXIT(ParseToStderr({"-h"}), ExitedWithCode(2), "^Usage of Quenvar:\n");
  EXPECT_EXIT(ParseToStderr({"-Url", "http://[::1"}), ExitedWithCode(1), "Could not parse url\n$");
  // Each breaks the syntax differently: a port with a letter or a sign, a space in the host, a bad
  // percent escape, an empty scheme, and a scheme starting with a digit.
  for (const char* bad :
       {"http://localhost:80a", "http://localhost:-1", "http://a b", "%zz", "://x", "1http://x"}) {
    EXPECT_EXIT(ParseToStderr({"-Url", bad}), ExitedWithCode(1), "Could not parse url\n$") << bad;
  }
}

}  // namespace
}  // namespace quenvar
