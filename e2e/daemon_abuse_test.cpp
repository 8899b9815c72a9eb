// The real daemon, with its default HTTP limits, against hostile clients: an
// oversized header field, a declared 10 GB body, 2,000 idle connections at
// once. It stays up, serves a new well-behaved client meanwhile, and its
// threads and memory stay bounded. The node URL names a closed local port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/process_usage.h"
#include "http/testing/loopback.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;

constexpr const char* kStarted = "Quenvar started.Listening on port: ";

// New connections read for 10 s at most without a byte.
int Connect(int port) {
  return http::httptest::ConnectLoopback(port, 10);
}
std::string Exchange(int port, const std::string& request) {
  return http::httptest::Exchange(port, request, 10);
}

// "Threads:" and "VmRSS:" (KiB) of the daemon.
std::pair<int, long> Usage(pid_t pid) {
  const testing::ProcessUsage u = testing::UsageOf(pid);
  return {u.threads, u.rssKiB};
}

TEST(DaemonAbuse, HostileClientsLeaveTheDaemonServing) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2300) GTEST_SKIP() << "descriptor limit " << files.rlim_cur;

  TempDir work;
  DaemonOptions o;
  o.cwd = work.Path();
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"PWD", work.Path()}};
  o.args = {"-EthereumNodeUrl", "http://127.0.0.1:1", "-Workdir", work.Path(), "-Port", "0"};
  Daemon d(o);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Stderr();
  auto ports = d.WaitListening();
  ASSERT_EQ(ports.size(), 1u);
  const int port = ports[0];
  const std::string getaddr = "GET /getaddr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto servedWell = [&] {
    const std::string reply = Exchange(port, getaddr);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply, HasSubstr("\"RelayServerAddress\":\"0x"));
  };
  servedWell();
  const auto [threadsBefore, rssBefore] = Usage(d.Pid());

  // One header field of 64 KiB: refused, where it used to end the process.
  EXPECT_THAT(Exchange(port, "GET /getaddr HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                 std::string(64 << 10, 'a') + "\r\n\r\n"),
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  // A declared body of 10 GB: refused before any of it is read.
  EXPECT_THAT(
      Exchange(port, "POST /relay HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n"),
      StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
  servedWell();

  // 2,000 idle connections at once, more than the daemon serves at a time.
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const auto begin = std::chrono::steady_clock::now();
  servedWell();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("a new client among 2,000 idle connections was served after %.3f s\n", seconds);
  const auto [threadsDuring, rssDuring] = Usage(d.Pid());
  std::printf("daemon threads %d -> %d, resident %ld -> %ld KiB\n", threadsBefore, threadsDuring,
              rssBefore, rssDuring);
  EXPECT_LE(threadsDuring, threadsBefore + 1024 + 8);
  EXPECT_LT(rssDuring - rssBefore, 256 << 10);
  for (int fd : idle) ::close(fd);

  servedWell();
  EXPECT_TRUE(d.Running()) << d.Stderr();
}

}  // namespace
}  // namespace e2e
