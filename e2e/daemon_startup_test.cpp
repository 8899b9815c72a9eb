// The daemon's start-up seen from outside: the Quenvar executable run in a
// temporary work directory with a chosen environment, its log on standard
// error and its exit status. The node URL names a closed local port: nothing
// is sent to the node during start-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "http/testing/loopback.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kClosedNode = "http://127.0.0.1:1";
// Ends in one space, and the exact comparisons below append another before the port, so the full
// line has two spaces between the colon and the number.
constexpr const char* kStarted = "Quenvar started.Listening on port: ";
constexpr const char* kDefaultHub =
    "Using RelayHub address: 0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B";

using testutil::TempDir;

// A missing directory gives the same empty list as an empty one. The names are sorted because
// directory_iterator promises no order, so two listings can be compared directly.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as an empty string; callers notice through the comparison
// that follows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of a daemon: PATH, PWD (when given) and the extra values.
std::map<std::string, std::string> Env(const std::string& pwd,
                                       std::map<std::string, std::string> extra = {}) {
  const char* path = std::getenv("PATH");
  // Set after `extra` came in, so a PATH passed by the caller is replaced.
  extra["PATH"] = path ? path : "/usr/bin:/bin";
  // An empty `pwd` leaves the variable out altogether instead of setting it to "", which is what
  // the test of the default work directory needs.
  if (!pwd.empty()) extra["PWD"] = pwd;
  return extra;
}

// A daemon in `work` on a free port taken from its URL, the node unreachable.
DaemonOptions InWorkdir(const std::string& work, int port, std::vector<std::string> more = {},
                        std::map<std::string, std::string> env = {}) {
  DaemonOptions o;
  o.cwd = work;
  o.env = Env(work, std::move(env));
  // The order matters to callers: tests overwrite args[1] to change the node URL, and args.back()
  // to change the -Url value. The latter holds only while `more` is empty, since those flags are
  // appended behind it.
  o.args = {"-EthereumNodeUrl",
            kClosedNode,
            "-Workdir",
            work,
            "-Url",
            "http://localhost:" + std::to_string(port)};
  o.args.insert(o.args.end(), more.begin(), more.end());
  return o;
}

// The address in "key extracted. addr: 0x..." (empty when missing).
std::string ExtractedAddress(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    // 21 is the length of the prefix, so the result starts at "0x". The first matching line wins.
    if (l.starts_with("key extracted. addr: ")) return l.substr(21);
  }
  return "";
}

// "GET <path>" over a fresh connection to 127.0.0.1; the reply's bytes.
std::string HttpGet(int port, const std::string& path) {
  // "Connection: close" asks the server to end the connection after this one reply, so no later
  // request shares it.
  return http::httptest::Exchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10);
}

// Key files of known keys written by ethers (scrypt, n = 4096).
std::vector<std::string> EthersKeyFiles(const std::vector<std::string>& secrets,
                                        const std::string& password) {
  // All secrets go to the oracle as one batch, and callers rely on the files coming back in the
  // order of `secrets`.
  json::array jobs;
  for (const auto& s : secrets)
    jobs.push_back(json::object{{"privateKey", s}, {"password", password}});
  auto out = testutil::RunNodeOracle("server/src/base/testing/oracle/keystore.js",
                                     json::object{{"scrypt", jobs}});
  EXPECT_TRUE(out.ok()) << out.err.Message();
  std::vector<std::string> files;
  // The failure above is not fatal, so a failed oracle run yields an empty list; callers check the
  // size or use at(), which throws.
  if (!out.ok()) return files;
  for (const auto& f : out.value().at("scrypt").as_array()) files.emplace_back(f.as_string());
  return files;
}

// The address ethers finds in a key file with the pass phrase.
std::string EthersDecrypt(const std::string& keyJson, const std::string& password) {
  auto out = testutil::RunNodeOracle(
      "server/src/base/testing/oracle/keystore.js",
      json::object{
          {"decrypt", json::array{json::object{{"json", keyJson}, {"password", password}}}}});
  EXPECT_TRUE(out.ok()) << out.err.Message();
  // On failure the empty string also fails the caller's comparison with a real address.
  return out.ok() ? std::string(out.value().at("decrypted").at(0).at("address").as_string()) : "";
}

// Two well-known keys and their addresses.
constexpr const char* kSecretA =
    "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The mixed case is significant: the tests compare this text exactly with the address in the log,
// while key file names carry the lower-case form.
constexpr const char* kAddressA = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
constexpr const char* kSecretB =
    "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kAddressB = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

// Covers both ways to supply the pass phrase together with both states in which a new key is made.
// The address is taken from the log and then checked against the file name and against what ethers
// decrypts, so the log, the name and the contents must agree.
TEST(DaemonStartup, NewKeyInAMissingOrEmptyKeyDirectory) {
  struct Case {
    const char* name;
    bool makeDir;
    bool passphraseFromFile;
  };
  for (const Case& c :
       {Case{"missing directory", false, true}, Case{"empty directory", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string keyDir = work / "keystore";
    if (c.makeDir) fs::create_directory(keyDir);
    std::map<std::string, std::string> env;
    if (c.passphraseFromFile) {
      // The trailing newline is not part of the pass phrase: ethers later opens the key file with
      // "from a file" alone.
      std::ofstream(work / "pass") << "from a file\n";
      env["QUENVAR_KEYSTORE_PASSPHRASE_FILE"] = work / "pass";
    } else {
      env["QUENVAR_KEYSTORE_PASSPHRASE"] = "from the environment";
    }
    const int port = FreePort();
    Daemon d(InWorkdir(work.Path(), port, {}, env));
    ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();

    // Start-up's own lines, in order; the scheduled tasks' first runs may
    // log among them ("Waiting for stake...", the node's refusal).
    const std::vector<std::string> lines =
        d.MessagesThroughMatchFrom({"daemon.cpp", "command_line.cpp", "key_loader.cpp"});
    // Taken from the same lines it is then matched against, so the list below proves only that the
    // two address lines agree; the decryption further down ties the address to the key.
    const std::string address = ExtractedAddress(lines);
    const std::string p = std::to_string(port);
    EXPECT_THAT(lines, ElementsAre("Quenvar starting. version: 0.4.0",
                                   "Using default published port given in url: " + p, kDefaultHub,
                                   "Using workdir: " + work.Path(),
                                   "Constructing relay server in url  http://localhost:" + p,
                                   "ks accounts len 0", "key extracted. addr: " + address,
                                   "relay server address:  " + address, kStarted + (" " + p)));
    auto files = Entries(keyDir);
    // Fatal, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    std::string lowered = address;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    // substr(2) drops "0x": the name ends in "--" and the bare lower-case hex digits.
    EXPECT_TRUE(files[0].ends_with("--" + lowered.substr(2))) << files[0];
    // Another implementation opens the file with the same pass phrase.
    EXPECT_EQ(EthersDecrypt(ReadFile(keyDir + "/" + files[0]),
                            c.passphraseFromFile ? "from a file" : "from the environment"),
              address);
    // The pass phrase must not reach the log from either source. "from a" is the start of "from a
    // file", so a log that cut the phrase short would be caught too.
    EXPECT_THAT(d.Stderr(), Not(HasSubstr("from a")));
    EXPECT_THAT(d.Stderr(), Not(HasSubstr("from the environment")));
  }
}

TEST(DaemonStartup, TheKeyFileThatSortsFirstIsUsedOnEveryStart) {
  TempDir work;
  const std::string keyDir = work / "keystore";
  fs::create_directory(keyDir);
  // B comes first here, so files[0] is B's and files[1] is A's. B's file is also written first,
  // which keeps creation order from explaining the choice of A.
  auto files = EthersKeyFiles({kSecretB, kSecretA}, "pw");
  ASSERT_EQ(files.size(), 2u);
  // B's file is newer but A's name sorts first.
  std::ofstream(keyDir +
                "/UTC--2021-01-01T00-00-00.000000000Z--f39fd6e51aad88f6f4ce6ab8827279cfffb92266")
      << files[0];
  // The names first differ in the year, and "2019" sorts before "2021", so the address at the end
  // never decides.
  std::ofstream(keyDir +
                "/UTC--2019-01-01T00-00-00.000000000Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23")
      << files[1];
  for (int start = 0; start < 2; ++start) {
    // Scoped to one pass of the loop, since two daemons cannot run on one work directory at once
    // (see SecondDaemonOnTheSameWorkdir).
    Daemon d(InWorkdir(work.Path(), FreePort(), {}, {{"QUENVAR_KEYSTORE_PASSPHRASE", "pw"}}));
    ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
    EXPECT_THAT(d.Messages(), Contains("ks accounts len 2"));
    EXPECT_EQ(ExtractedAddress(d.Messages()), kAddressA);
    EXPECT_THAT(d.Messages(), Contains(std::string("relay server address:  ") + kAddressA));
  }
  // Neither start added a key of its own or removed one.
  EXPECT_EQ(Entries(keyDir).size(), 2u);

  // Without A's file the other one is used.
  fs::remove(keyDir +
             "/UTC--2019-01-01T00-00-00.000000000Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  // The work directory has already served two starts with A's key, so this also shows that the
  // choice is made afresh from the key files present.
  Daemon d(InWorkdir(work.Path(), FreePort(), {}, {{"QUENVAR_KEYSTORE_PASSPHRASE", "pw"}}));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  EXPECT_EQ(ExtractedAddress(d.Messages()), kAddressB);
}

// A start that cannot get its key must exit with status 1, say why in its last message and leave
// the key directory as it was. In particular it must not make a new key beside files it could not
// use.
TEST(DaemonStartup, KeyFailuresEndTheStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& keyDir)> prepare;
    std::string lastLine;  // "" for the key directory's own message
  };
  const Case cases[] = {
      {"another pass phrase",
       [](const std::string& keyDir) {
         // Encrypted with "another" while the daemon is started with "pw". The file itself is well
         // formed, so only the decryption fails.
         std::ofstream(keyDir +
                       "/UTC--2019-01-01T00-00-00.000000000Z--"
                       "2c7536e3605d9c16a7a3d7b1898e529396a65c23")
             << EthersKeyFiles({kSecretA}, "another").at(0);
       },
       "key decrypt error: could not decrypt key with given password"},
      {"entries but no key file",
       [](const std::string& keyDir) {
         // A hidden file, a subdirectory and a file with an unrelated name: none counts as a key,
         // yet the directory is not empty. That separates this case from the empty directory,
         // where a new key is made.
         std::ofstream(keyDir + "/.hidden") << "x";
         fs::create_directory(keyDir + "/sub");
         std::ofstream(keyDir + "/notes.txt") << "renamed the key?";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string keyDir = work / "keystore";
    fs::create_directory(keyDir);
    c.prepare(keyDir);
    // Listed after prepare() and before the daemon runs, so any entry the daemon adds or removes
    // shows up in the comparison below.
    const auto before = Entries(keyDir);
    Daemon d(InWorkdir(work.Path(), FreePort(), {}, {{"QUENVAR_KEYSTORE_PASSPHRASE", "pw"}}));
    EXPECT_EQ(d.WaitExit(), 1) << d.Stderr();
    const std::string want =
        c.lastLine.empty() ? "no key file found in key directory " + keyDir : c.lastLine;
    EXPECT_EQ(d.Messages().back(), want);
    EXPECT_EQ(Entries(keyDir), before);
    EXPECT_THAT(d.Stderr(), Not(HasSubstr(kStarted)));
  }
}

// A flag that does not parse ends with status 2, unlike the failures later in the start, which end
// with 1. The "-1" is taken as the flag's value despite its dash and then refused because the flag
// is unsigned.
TEST(DaemonStartup, BadGasLimitPrintsTheUsageAndExitsWithStatus2) {
  TempDir work;
  Daemon d(InWorkdir(work.Path(), FreePort(), {"-GasLimit", "-1"}));
  EXPECT_EQ(d.WaitExit(), 2);
  EXPECT_THAT(d.Stderr(), HasSubstr("invalid value \"-1\" for flag -GasLimit: parse error\n"
                                    "Usage of " +
                                    DaemonPath() + ":\n"));
  EXPECT_THAT(d.Stderr(), HasSubstr("  -GasLimit uint\n    \tRelay's gas limit per transaction "
                                    "(default 100000)\n"));
  // The flags are read before the work directory is touched, so a refused command line leaves no
  // key behind.
  EXPECT_FALSE(fs::exists(work / "keystore"));
}

// Malformed addresses do not stop the start: "xyz" becomes the zero address. For the short owner
// address only the successful start is checked, not the value it is read as.
TEST(DaemonStartup, AddressSettingsAreReadLeniently) {
  TempDir work;
  Daemon d(
      InWorkdir(work.Path(), FreePort(), {"-OwnerAddress", "0x1234", "-RelayHubAddress", "xyz"}));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  EXPECT_THAT(d.Messages(),
              Contains("Using RelayHub address: 0x0000000000000000000000000000000000000000"));
}

TEST(DaemonStartup, ExplicitPortWinsOverTheUrlsPort) {
  TempDir work;
  const int port = FreePort();
  // Drawn until it differs from `port`; with equal numbers the test could not tell which setting
  // won.
  int urlPort = FreePort();
  while (urlPort == port) urlPort = FreePort();
  DaemonOptions o = InWorkdir(work.Path(), urlPort, {"-Port", std::to_string(port)});
  Daemon d(o);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  EXPECT_EQ(d.MessagesThroughMatch().back(), kStarted + (" " + std::to_string(port)));
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("Using default published port")));
  // -Port changes only where the daemon listens; the URL it logs keeps its own port.
  EXPECT_THAT(d.Messages(), Contains("Constructing relay server in url  http://localhost:" +
                                     std::to_string(urlPort)));
  // Exactly one listening port, so the URL's port is not opened as well.
  EXPECT_THAT(d.WaitListening(), ElementsAre(port));
  // The explicit port serves the routes; a path below one of them, or any
  // other path, gets the router's not-found reply.
  EXPECT_THAT(HttpGet(port, "/getaddr"), StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const char* path : {"/relay/x", "/getaddr/", "/"}) {
    std::string reply = HttpGet(port, path);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 404 Not Found\r\n")) << path;
    EXPECT_THAT(reply, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    // The text follows the blank line directly and ends the reply, so the body is sent plain,
    // without chunk sizes around it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n404 page not found\n")) << reply;
  }
}

TEST(DaemonStartup, NoPortAnywhereLetsTheSystemChoose) {
  TempDir work;
  // The 0 is only a placeholder, as the whole URL is replaced on the next line.
  DaemonOptions o = InWorkdir(work.Path(), 0);
  o.args.back() = "http://localhost";  // the -Url value: no port
  Daemon d(o);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  // The line ends where the port would stand: the number the system picks is not logged, so the
  // test has to learn it from the listening socket.
  EXPECT_EQ(d.MessagesThroughMatch().back(), std::string(kStarted) + " ");
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("Using default published port")));
  auto ports = d.WaitListening();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_GT(ports[0], 0);
  EXPECT_THAT(HttpGet(ports[0], "/"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

TEST(DaemonStartup, ABusyPortEndsTheDaemonAfterItsStartedLine) {
  // Hold a port: listen on it on all interfaces.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));

  TempDir work;
  Daemon d(InWorkdir(work.Path(), FreePort(), {"-Port", port}));
  // The holder is closed only after the daemon has exited; closed earlier, the port could be free
  // by the time the daemon binds it.
  EXPECT_EQ(d.WaitExit(), 1) << d.Stderr();
  ::close(holder);
  const auto lines = d.Messages();
  // Guards the size() - 2 below, which would wrap around with fewer than two lines.
  ASSERT_GE(lines.size(), 2u);
  // The started line is logged before the bind is known to succeed, so seeing it does not prove
  // that the port is open.
  EXPECT_EQ(lines[lines.size() - 2], kStarted + (" " + port));
  EXPECT_EQ(lines.back(), "listen tcp :" + port + ": bind: Address already in use");
}

TEST(DaemonStartup, UnsupportedNodeUrlScheme) {
  TempDir work;
  DaemonOptions o = InWorkdir(work.Path(), FreePort());
  // An unreachable http address lets the start go on, as the other tests show; a scheme without a
  // transport ends it.
  o.args[1] = "foo://x";  // the -EthereumNodeUrl value
  Daemon d(o);
  EXPECT_EQ(d.WaitExit(), 1) << d.Stderr();
  EXPECT_EQ(d.Messages().back(),
            "Could not connect to ethereum node no known transport for URL scheme \"foo\"");
}

TEST(DaemonStartup, SecondDaemonOnTheSameWorkdir) {
  TempDir work;
  Daemon first(InWorkdir(work.Path(), FreePort()));
  // The first daemon must be fully started, and so hold the database lock, before the second one
  // begins.
  ASSERT_TRUE(first.WaitForLine(kStarted)) << first.Stderr();
  Daemon second(InWorkdir(work.Path(), FreePort()));
  EXPECT_EQ(second.WaitExit(), 1) << second.Stderr();
  EXPECT_THAT(second.Messages().back(),
              StartsWith("Could not create local transactions database IO error: lock " +
                         (work / "db/LOCK")));
  // Both used the one key.
  EXPECT_EQ(ExtractedAddress(second.Messages()), ExtractedAddress(first.Messages()));
  // The failed second start must not disturb the daemon that owns the work directory.
  EXPECT_TRUE(first.Running());
}

// With neither PWD nor -Workdir the daemon falls back to the relative path build/server, which
// resolves against its current directory. That is why cwd is a temporary directory here.
TEST(DaemonStartup, WithoutPwdAndWorkdirEverythingLandsInBuildServerHere) {
  TempDir cwd;
  DaemonOptions o;
  o.cwd = cwd.Path();
  o.env = Env("");  // no PWD
  o.args = {"-EthereumNodeUrl", kClosedNode, "-Url",
            "http://localhost:" + std::to_string(FreePort())};
  Daemon d(o);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  EXPECT_THAT(d.Messages(), Contains("Using workdir: build/server"));
  // Compares the whole sorted listing, so any further entry in the work directory would fail the
  // test.
  EXPECT_EQ(Entries(cwd / "build/server"), (std::vector<std::string>{"db", "keystore"}));
  EXPECT_EQ(Entries(cwd / "build/server/keystore").size(), 1u);
  EXPECT_TRUE(fs::exists(cwd / "build/server/db/LOCK"));
}

}  // namespace
}  // namespace e2e
