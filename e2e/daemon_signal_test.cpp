// The daemon's process hygiene seen from outside: a stop signal ends it
// cleanly (a request in flight gets its reply, new connections are refused,
// exit status 0, the store closed so that the next start on the same work
// directory works), signals it has no use for leave it serving, a log
// reader or an stdio node that goes away does not end it, its pass phrase is
// gone from its environment, and it writes no core file. The node URL names
// a closed local port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "http/testing/loopback.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::TempDir;
using namespace std::chrono_literals;

constexpr const char* kStarted = "Quenvar started.Listening on port: ";
constexpr const char* kSecret = "a pass phrase nobody may see";

DaemonOptions InWorkdir(const std::string& work, std::map<std::string, std::string> env = {}) {
  DaemonOptions o;
  o.cwd = work;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  env["PWD"] = work;
  env["QUENVAR_KEYSTORE_PASSPHRASE"] = kSecret;
  o.env = std::move(env);
  o.args = {"-EthereumNodeUrl", "http://127.0.0.1:1", "-Workdir", work, "-Port", "0"};
  return o;
}

// A client connection to 127.0.0.1 reading for 20 s at most without a
// byte; fd -1 when the connect failed.
int Connect(int port) {
  return http::httptest::ConnectLoopback(port, 20);
}
using http::httptest::ReadToEnd;
using http::httptest::SendAll;

std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DaemonSignals, SigtermLetsTheRequestInFlightFinishThenExitsWithStatus0) {
  TempDir work;
  Daemon d(InWorkdir(work.Path()));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  auto ports = d.WaitListening();
  ASSERT_EQ(ports.size(), 1u) << d.Stderr();
  const int port = ports[0];

  // A request half sent (its body still on the way), and an idle connection.
  const int inFlight = Connect(port);
  ASSERT_GE(inFlight, 0);
  SendAll(inFlight, "POST /getaddr HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnu");
  const int idle = Connect(port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(200ms);  // both accepted and read from

  ASSERT_EQ(::kill(d.Pid(), SIGTERM), 0);
  ASSERT_TRUE(d.WaitForLine("Quenvar stopping on signal SIGTERM")) << d.Stderr();
  // The listener closes: new clients are refused, the idle one is let go.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    const int fd = Connect(port);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(ReadToEnd(idle), "");
  ::close(idle);

  // The rest of the body: the request gets its whole reply, then the close.
  SendAll(inFlight, "ll");
  const std::string reply = ReadToEnd(inFlight);
  ::close(inFlight);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));

  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  const auto lines = d.Messages();
  // The stop line, the request's own line ("/getaddr" logs the address it
  // sent), then the last line.
  const auto stopping = std::find(lines.begin(), lines.end(), "Quenvar stopping on signal SIGTERM");
  ASSERT_NE(stopping, lines.end()) << d.Stderr();
  EXPECT_TRUE(std::any_of(stopping, lines.end(), [](const std::string& l) {
    return l.starts_with("address 0x");
  })) << d.Stderr();
  EXPECT_EQ(lines.back(), "Quenvar stopped.");

  // The store was closed: the next start on the same work directory opens
  // it and uses the same key.
  Daemon again(InWorkdir(work.Path()));
  ASSERT_TRUE(again.WaitForLine(kStarted)) << again.Stderr();
  ASSERT_EQ(::kill(again.Pid(), SIGINT), 0);
  EXPECT_EQ(again.WaitExit(), 0) << again.Stderr();
  EXPECT_THAT(again.Messages(), Contains("Quenvar stopping on signal SIGINT"));
  EXPECT_EQ(again.Messages().back(), "Quenvar stopped.");
  auto address = [](const std::vector<std::string>& l) {
    for (const auto& s : l) {
      if (s.starts_with("key extracted. addr: ")) return s;
    }
    return std::string();
  };
  EXPECT_EQ(address(again.Messages()), address(lines));
  EXPECT_NE(address(lines), "");
}

// One "/getaddr" exchange; its whole reply, "" when none came.
std::string GetAddr(int port) {
  return http::httptest::Exchange(
      port, "GET /getaddr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20);
}

::testing::AssertionResult Answers(int port) {
  const std::string reply = GetAddr(port);
  if (reply.starts_with("HTTP/1.1 200 OK\r\n") &&
      reply.find("\"RelayServerAddress\":\"0x") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "reply: " << reply;
}

TEST(DaemonSignals, UnusedSignalsAreIgnoredAndSighupStopsCleanly) {
  TempDir work;
  Daemon d(InWorkdir(work.Path()));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  auto ports = d.WaitListening();
  ASSERT_EQ(ports.size(), 1u) << d.Stderr();
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXFSZ,
                  SIGTTIN, SIGTTOU, SIGRTMIN, SIGRTMAX}) {
    ASSERT_EQ(::kill(d.Pid(), sig), 0);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(d.Running()) << strsignal(sig);
    EXPECT_TRUE(Answers(ports[0])) << strsignal(sig) << "\n" << d.Stderr();
  }
  ASSERT_EQ(::kill(d.Pid(), SIGHUP), 0);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  EXPECT_THAT(d.Messages(), Contains("Quenvar stopping on signal SIGHUP"));
  EXPECT_EQ(d.Messages().back(), "Quenvar stopped.");
}

// The reader of standard error exits (a tee, a log shipper restarting):
// every later line fails, and the daemon goes on answering; a stop signal
// still ends it cleanly.
TEST(DaemonSignals, KeepsAnsweringWhenItsLogReaderGoes) {
  TempDir work;
  Daemon d(InWorkdir(work.Path()));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  auto ports = d.WaitListening();
  ASSERT_EQ(ports.size(), 1u) << d.Stderr();
  d.CloseStderr();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Answers(ports[0])) << i;  // each logs "address ... sent"
  }
  ASSERT_TRUE(d.Running());
  ASSERT_EQ(::kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.WaitExit(), 0);
}

// An stdio node whose side is gone: its input at the end, its output
// without a reader. The node requests fail; the daemon serves on. The URL
// is written as the usage shows it.
TEST(DaemonSignals, AnStdioNodeThatWentAwayDoesNotEndIt) {
  TempDir work;
  DaemonOptions o = InWorkdir(work.Path());
  o.args[1] = "stdio";
  o.stdioPeerGone = true;
  Daemon d(o);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  auto ports = d.WaitListening();
  ASSERT_EQ(ports.size(), 1u) << d.Stderr();
  // The first scheduled runs have asked the node (and failed) by now.
  EXPECT_TRUE(d.WaitForLine("Waiting for stake...")) << d.Stderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Answers(ports[0])) << d.Stderr();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(d.Running()) << d.Stderr();
  ASSERT_EQ(::kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
}

// Under the most open umask, everything the daemon made in its work
// directory (the key directory and file, the store's directory and files)
// is its operator's alone.
TEST(DaemonSignals, WorkDirectoryContentsAreTheOperatorsAlone) {
  TempDir work;
  const mode_t saved = ::umask(0);  // inherited by the daemon
  Daemon d(InWorkdir(work.Path()));
  ::umask(saved);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work.Path())) {
    const auto mode = static_cast<unsigned>(e.status().permissions());
    if (e.is_directory()) {
      EXPECT_EQ(mode, 0700u) << e.path();
    } else {
      EXPECT_EQ(mode, 0600u) << e.path();
      ++files;
    }
  }
  EXPECT_GE(files, 3);  // the key file and at least LOCK and CURRENT of the store
  ASSERT_EQ(::kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
}

TEST(DaemonSignals, PassPhraseLeavesTheEnvironmentAndNoCoreFileIsWritten) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool dumpable;
  };
  const Case cases[] = {
      {"default", {{"QUENVAR_ALLOW_CORE_DUMPS", ""}}, false},
      {"core dumps allowed", {{"QUENVAR_ALLOW_CORE_DUMPS", "1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    Daemon d(InWorkdir(work.Path(), c.env));
    ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
    // The variable's value is overwritten where the kernel shows it. (An
    // undumpable process's environ is readable by root only: without root,
    // that it cannot be read at all is the protection.)
    const std::string environ = ProcFile(d.Pid(), "environ");
    if (::geteuid() == 0 || c.dumpable) {
      EXPECT_THAT(environ, HasSubstr("PWD="));
    } else {
      EXPECT_EQ(environ, "");
    }
    EXPECT_THAT(environ, Not(HasSubstr(kSecret)));
    EXPECT_THAT(d.Stderr(), Not(HasSubstr(kSecret)));
    // Core file size limit, soft and hard.
    const std::string limits = ProcFile(d.Pid(), "limits");
    const size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos);
    const std::string line = limits.substr(at, limits.find('\n', at) - at);
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    if (c.dumpable) {
      EXPECT_NE(hard, "0") << line;
    } else {
      EXPECT_EQ(soft, "0") << line;
      EXPECT_EQ(hard, "0") << line;
    }
    ASSERT_EQ(::kill(d.Pid(), SIGTERM), 0);
    EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  }
}

}  // namespace
}  // namespace e2e
