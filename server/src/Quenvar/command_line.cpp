/*
 * Turns the command line into the daemon's settings in two steps. The flags are first defined with
 * their defaults, which yields a set of pointers; once parsing has succeeded, the values behind
 * them are copied into the relay parameters, and the port, the database path and the key directory
 * are derived. Nothing is read through the pointers before parsing. Malformed flags and an
 * unusable Url end the process, while a malformed address only draws a warning.
 */
#include "Quenvar/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "eth/hex.h"
#include "utils/log.h"
#include "utils/path.h"

namespace quenvar {

Settings defineFlags(utils::FlagSet& flags, const std::string& defaultWorkdir) {
  // Every pointer starts as null and parseCommandLine dereferences them all, so a new field needs
  // its flag defined here.
  Settings s{};
  s.OwnerAddress = flags.String("OwnerAddress", "0x0000000000000000000000000000000000000000",
                                "Relay's owner address");
  s.Fee = flags.Int64("Fee", 70, "Relay's per transaction fee");
  s.Url = flags.String("Url", "http://localhost:8090", "Relay server's url ");
  s.Port = flags.String("Port", "", "Relay server's port");
  s.RelayHubAddress = flags.String("RelayHubAddress", "0x254dffcd3277c0b1660f6d42efbb754edababc2b",
                                   "RelayHub address");
  // The default is 10^16 wei, or 0.01 ether. As a signed 64-bit flag it can express at most about
  // 9.22 ether.
  s.StakeAmount = flags.Int64("StakeAmount", 10'000'000'000'000'000, "Relay's stake (in wei)");
  s.GasLimit = flags.Uint64("GasLimit", 100000, "Relay's gas limit per transaction");
  s.DefaultGasPrice = flags.Int64("DefaultGasPrice", 1'000'000'000,
                                  "Relay's default gasPrice per (non-relayed) transaction in wei");
  s.GasPricePercent = flags.Int64("GasPricePercent", 10,
                                  "Relay's gas price increase as percentage from current average. "
                                  "GasPrice = (100+GasPricePercent)/100 * eth_gasPrice() ");
  s.UnstakeDelay =
      flags.Int64("UnstakeDelay", 1200,
                  "Relay's time delay before being able to unsatke from relayhub (in days)");
  s.RegistrationBlockRate =
      flags.Uint64("RegistrationBlockRate", 5800, "Relay registeration rate (in blocks)");
  s.LogBlockRange = flags.Uint64(
      "LogBlockRange", 2000,
      "The most blocks one log query to the node may span (hosted nodes refuse wider ranges)");
  s.EthereumNodeUrl =
      flags.String("EthereumNodeUrl", "http://localhost:8545", "The relay's ethereum node");
  s.Workdir = flags.String("Workdir", defaultWorkdir, "The relay server's workdir");
  s.ShortSleep =
      flags.Bool("ShortSleep", false,
                 "Whether we wait after calls to blockchain or return (almost) immediately");
  s.DevMode = flags.Bool(
      "DevMode", false,
      "Enable developer mode (do not retry unconfirmed txs, do not cache account nonce)");
  return s;
}

namespace {

// An address flag is read leniently (odd digit counts shift every nibble,
// a bad digit ends the address), and the owner's address later receives the
// relay's whole balance: say so when the text is not exactly an address.
void warnIfNotAnAddress(std::string_view flag, std::string_view text, const eth::Address& read) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  // Exactly 40 digits make the 20 bytes of an address; the prefix is optional.
  if (digits.size() == 40 && std::all_of(digits.begin(), digits.end(),
                                         [](char c) { return eth::HexDigitValue(c) >= 0; })) {
    return;
  }
  // The {:?} format quotes and escapes the text, so a newline inside the value cannot split the
  // log line.
  LOGF("Warning: -{} {:?} is not 40 hexadecimal digits; it is read as {}", flag, std::string(text),
       read);
}

}  // namespace

std::string defaultWorkdir() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* pwd = std::getenv("PWD");
  return utils::JoinPath(std::string(pwd ? pwd : ""), std::string("build/server"));
}

DaemonSettings parseCommandLine(int argc, const char* const* argv) {
  // With argc 0 there is no program name in argv[0] to use.
  utils::FlagSet flags(argc > 0 ? argv[0] : "Quenvar");
  Settings s = defineFlags(flags, defaultWorkdir());
  flags.ParseOrExit(argc, argv);

  DaemonSettings settings;
  relay::RelayParams& p = settings.params;
  p.OwnerAddress = eth::AddressFromLenient(*s.OwnerAddress);
  p.Fee = *s.Fee;

  p.Url = *s.Url;
  // The parsed result is a view into p.Url, so that string must stay unchanged while url is in
  // use. Relative references parse too, which lets an empty Url through.
  auto url = boost::urls::parse_uri_reference(p.Url);
  // After an authority the path is empty or starts with "/"; Boost.URL 1.81
  // lets "http://host:80a" through as port 80 and path "a".
  if (!url || (url->has_authority() && !url->encoded_path().empty() &&
               !url->encoded_path().starts_with('/'))) {
    LOG_FATAL("Could not parse url");
  }

  p.Port = *s.Port;
  if (p.Port.empty() && url->has_port() && !url->port().empty()) {
    p.Port = std::string(url->port());
    LOG("Using default published port given in url:", p.Port);
  }

  p.RelayHubAddress = eth::AddressFromLenient(*s.RelayHubAddress);
  p.StakeAmount = *s.StakeAmount;
  p.GasLimit = *s.GasLimit;
  p.DefaultGasPrice = *s.DefaultGasPrice;
  p.GasPricePercent = *s.GasPricePercent;
  p.UnstakeDelay = *s.UnstakeDelay;
  p.RegistrationBlockRate = *s.RegistrationBlockRate;
  // A range of 0 becomes 1, so a query can span at least one block.
  p.LogBlockRange = std::max<uint64_t>(*s.LogBlockRange, 1);
  p.EthereumNodeURL = *s.EthereumNodeUrl;
  p.DBFile = utils::JoinPath(*s.Workdir, std::string("db"));
  p.DevMode = *s.DevMode;
  settings.keyDir = utils::JoinPath(*s.Workdir, std::string("keystore"));
  settings.shortSleep = *s.ShortSleep;

  warnIfNotAnAddress("OwnerAddress", *s.OwnerAddress, p.OwnerAddress);
  warnIfNotAnAddress("RelayHubAddress", *s.RelayHubAddress, p.RelayHubAddress);
  LOGF("Using RelayHub address: {}", p.RelayHubAddress);
  LOGF("Using workdir: {}", *s.Workdir);
  if (settings.shortSleep) LOG("Using short sleep");
  if (p.DevMode) LOG("Using dev mode");
  return settings;
}

}  // namespace quenvar
