// The front door of a real daemon, ready on the development chain, against
// what the open internet sends: request bodies that nest deeply, a header
// sent a byte every 0.3 s, 5,000 connections trickling their headers, 300
// connections each with 13,000 header fields and a slowly sent 1 MiB body,
// and requests smuggled behind a Transfer-Encoding that does not end in
// "chunked". The daemon lives, a new client's "/getaddr" is answered
// throughout, long before the hostile connections give up, and its resident
// memory stays under its ceiling.
// The checks run side by side, within about a minute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/process_usage.h"
#include "e2e/testing/relay_daemon.h"
#include "http/testing/loopback.h"

namespace e2e {
namespace {

namespace json = boost::json;
using testing::Field;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The resident memory the README states as the daemon's ceiling.
constexpr long kCeilingKiB = 320 << 10;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory, its quarantine of freed blocks and its slower
// code put the daemon's memory and latency far outside what the README states
// for a plain build (seen: 870 MiB resident, a first probe unanswered while
// 5,000 connections were still being taken). There the test checks what the
// daemon does under the load, not its figures.
constexpr bool kFiguresHold = false;
#else
constexpr bool kFiguresHold = true;
#endif

// The daemon parses a header on the I/O thread that reads it: a header of
// 13,000 fields takes it about 2.3 ms in a plain build and 90 ms in the
// sanitizers' Debug build (-O0), so the 300 heavy headers below hold that
// build's few I/O threads for about 27 s of their time at once. Their timers
// and new connections wait behind them: on a loaded machine the dripper was
// cut at 27 to 33 s and two probes in a row went unanswered, and with the
// heavy connections left out the same build cut it at 20.0 s and answered
// every probe. There the dripper is allowed that hold (a daemon that never
// cuts it still fails: the dripper sends for longer), and the probes from
// the fourth on, 30 s after the heavy headers, must be answered.
constexpr double kDripperCutBy = kFiguresHold ? 25.0 : 50.0;  // seconds
constexpr size_t kFirstProbeChecked = kFiguresHold ? 0 : 3;

std::string Exchange(int port, const std::string& request, int seconds = 10) {
  return http::httptest::Exchange(port, request, seconds);
}

// A new client's "/getaddr": the time to its full reply, or a negative
// duration when none came (within 5 s); `got` tells what came instead (the
// reply's first line, or nothing).
double GetaddrSeconds(int port, std::string* got = nullptr) {
  const auto start = Clock::now();
  const std::string reply =
      Exchange(port, "GET /getaddr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5);
  if (reply.find("\"RelayServerAddress\":\"0x") == std::string::npos) {
    if (got) *got = reply.empty() ? "nothing" : reply.substr(0, reply.find("\r\n"));
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The connections to `port` the kernel has taken and the daemon not yet
// accepted (its listening socket's queue), from /proc/net/tcp and tcp6; -1
// when no listening socket was found.
long AcceptBacklog(int port) {
  long backlog = -1;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char local[64];
      unsigned localPort = 0, state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %lX:%lX", local,
                      &localPort, &state, &tx, &rx) == 5 &&
          state == 0x0A && localPort == static_cast<unsigned>(port)) {
        backlog = std::max(backlog, 0L) + static_cast<long>(rx);
      }
    }
    std::fclose(f);
  }
  return backlog;
}

bool SendSome(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(data.size());
}

// Whether the peer has closed (a FIN or a reset), without blocking.
bool PeerClosed(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class FrontDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of thousands of connections: the client's here.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 6000) GTEST_SKIP() << "descriptor limit " << files.rlim_cur;

    auto info = testutil::DevchainInfo();
    ASSERT_FALSE(info.err) << info.err.Message();
    info_ = info.value();
    port_ = FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    daemon_ = std::make_unique<Daemon>(testing::RelayDaemonOptions(
        work_.Path(), Field(info_, "rpcUrl"), Field(info_, "hub"), port_, url_));
    ASSERT_TRUE(testing::Started(*daemon_));
    auto accounts = testutil::NewFundedAccounts(Field(info_, "rpcUrl"), 1);
    ASSERT_FALSE(accounts.err) << accounts.err.Message();
    const std::string reply =
        Exchange(port_, "GET /getaddr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos) << reply;
    json::value addr = json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    testing::Drive("e2e/routes_driver.js", {{"op", "stake"},
                                            {"info", info_},
                                            {"ownerKey", accounts.value()[0].privateKey},
                                            {"relay", Field(addr, "RelayServerAddress")}});
    json::value ready = testing::Drive("e2e/routes_driver.js",
                                       {{"op", "waitReady"}, {"url", url_}, {"timeoutMs", 120000}});
    ASSERT_TRUE(ready.is_object() && ready.as_object().contains("Ready")) << daemon_->Stderr();
  }

  testutil::TempDir work_;
  json::object info_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(FrontDoor, HostileClientsLeaveTheReadyDaemonServing) {
  const int port = port_;
  const pid_t pid = daemon_->Pid();
  // A header sent a byte every 0.3 s: closed by 25 s (its header time is
  // 20; a sanitizer build may take longer, see kDripperCutBy). It connects before the crowd below,
  // so that its header time starts at the daemon when it starts here, not only once the daemon has
  // accepted the thousands of connections queued before it (a sanitizer build took seconds for
  // that).
  const int dripFd = http::httptest::ConnectLoopback(port, 1);
  ASSERT_GE(dripFd, 0) << "the dripper could not connect";
  const std::string dripHeader =
      "GET /getaddr HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p') + "\r\n";
  const auto dripStart = Clock::now();
  ASSERT_TRUE(SendSome(dripFd, std::string_view(dripHeader).substr(0, 1)));
  while (AcceptBacklog(port) > 0 && Clock::now() - dripStart < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> peakKiB{0};
  std::atomic<long> peakBacklog{-1};
  std::thread sampler([&] {
    for (int i = 0; !stop; ++i) {
      const long rss = testing::UsageOf(pid).rssKiB;
      long seen = peakKiB.load();
      while (rss > seen && !peakKiB.compare_exchange_weak(seen, rss)) {
      }
      if (i % 10 == 0) peakBacklog = std::max(peakBacklog.load(), AcceptBacklog(port));
      std::this_thread::sleep_for(100ms);
    }
  });

  std::atomic<double> dripperClosedAfter{-1};
  std::thread dripper([&] {
    const auto sendFor = std::chrono::duration<double>(kDripperCutBy + 15.0);
    for (size_t i = 1; Clock::now() - dripStart < sendFor; ++i) {
      std::this_thread::sleep_for(300ms);
      if (PeerClosed(dripFd) ||
          !SendSome(dripFd, std::string_view(dripHeader).substr(i % dripHeader.size(), 1))) {
        dripperClosedAfter = std::chrono::duration<double>(Clock::now() - dripStart).count();
        break;
      }
    }
    ::close(dripFd);
  });

  // The daemon's log is read all along: a full pipe would stop its writers
  // (the refused bodies below are logged whole, as bytes).
  std::thread logReader([&] {
    while (!stop) daemon_->WaitForLine("no such line", 200ms);
  });

  // 5,000 connections trickling header bytes (one each a second, as 5,000
  // addresses might), each reopened once the daemon closes it.
  constexpr int kTricklers = 5000;
  std::atomic<int> trickling{0};
  std::thread tricklers([&] {
    const std::string header =
        "GET /getaddr HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'p') + "\r\n";
    std::vector<int> fds(kTricklers, -1);
    std::vector<size_t> at(kTricklers, 0);
    while (!stop) {
      int open = 0;
      for (int i = 0; i < kTricklers && !stop; ++i) {
        if (fds[i] >= 0 && PeerClosed(fds[i])) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] < 0) {
          fds[i] = http::httptest::ConnectLoopback(port, 1);
          at[i] = 0;
          if (fds[i] < 0) continue;
        }
        if (SendSome(fds[i], std::string_view(header).substr(at[i] % header.size(), 1))) ++at[i];
        ++open;
      }
      trickling = open;
      std::this_thread::sleep_for(1s);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });

  // Meanwhile: the nesting bodies and the smuggled requests (before the
  // heavy connections below, which may fill the memory budget: a request
  // that finds it full gets a 503), then a new client's "/getaddr" every 10 s
  // for a minute.
  std::this_thread::sleep_for(3s);
  auto post = [&](const std::string& body) {
    return Exchange(port,
                    "POST /relay HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::string objects;
  for (int i = 0; i < 170000; ++i) objects += "{\"a\":";
  const std::vector<std::string> nesting = {
      std::string(66000, '['), std::string(70000, '[') + std::string(70000, ']'), objects};
  for (const std::string& body : nesting) {
    const std::string reply = post(body);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply, HasSubstr("{\"error\":\"json: too deep at offset "));
  }
  for (const char* te : {"xchunked", "identity", "chunked, identity", "gzip", "\r\n chunked"}) {
    const std::string inner = "GET /getaddr HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string reply =
        Exchange(port, "POST /relay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(te) +
                           "\r\n\r\n" + inner);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << te;
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("RelayServerAddress")))
        << te << ": the smuggled request was answered";
  }

  // 300 connections with 13,000 header fields and a 1 MiB body sent in
  // 32 KiB pieces every 0.5 s.
  std::atomic<int> heavyAnswered{0};
  std::thread heavy([&] {
    std::string header = "POST /relay HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n";
    for (int i = 0; i < 13000; ++i) header += "a:b\r\n";
    header += "\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      const int fd = http::httptest::ConnectLoopback(port, 1);
      if (fd < 0) continue;
      http::httptest::SendAll(fd, header);
      fds.push_back(fd);
    }
    // A body the relay reads and refuses (a key that names no field), so
    // that the relay's log line stays short.
    std::string body = "{\"Pad\":\"" + std::string((1 << 20) - 10, 'p') + "\"}";
    for (size_t at = 0; at < body.size() && !stop; at += 32 << 10) {
      for (int fd : fds) http::httptest::SendAll(fd, std::string_view(body).substr(at, 32 << 10));
      std::this_thread::sleep_for(500ms);
    }
    for (int fd : fds) {
      char buf[256];
      timeval tv{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::recv(fd, buf, sizeof buf, 0) > 0) ++heavyAnswered;
      ::close(fd);
    }
  });

  std::vector<double> probes;
  std::vector<std::string> probesGot(6);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(i == 0 ? 1s : 10s);
    probes.push_back(GetaddrSeconds(port, &probesGot[i]));
    std::printf("probe %d: %.3f s %s, %d trickling, resident %ld KiB, listen backlog %ld\n", i,
                probes.back(), probesGot[i].c_str(), trickling.load(), testing::UsageOf(pid).rssKiB,
                AcceptBacklog(port));
  }
  stop = true;
  tricklers.join();
  dripper.join();
  heavy.join();
  sampler.join();
  logReader.join();

  // Every probe is answered within its 5 s, while the hostile connections
  // above hold theirs for 16 to 20 s: a newcomer served only after them, or
  // never, fails here. How fast it is answered is a figure (printed above;
  // bench/http_bench measures it): a probe during the burst of 300 heavy
  // headers took 2.1 s once on this 15-core machine under a load of 45.
  for (size_t i = kFirstProbeChecked; i < probes.size(); ++i) {
    EXPECT_GE(probes[i], 0) << "a new client got no answer (probe " << i << "): " << probesGot[i];
  }
  EXPECT_GT(dripperClosedAfter.load(), 0) << "the dripper was never cut off";
  EXPECT_LT(dripperClosedAfter.load(), kDripperCutBy);
  std::printf(
      "dripper closed after %.1f s; heavy connections answered: %d of 300; peak resident %ld KiB; "
      "peak listen backlog %ld\n",
      dripperClosedAfter.load(), heavyAnswered.load(), peakKiB.load(), peakBacklog.load());
  if (kFiguresHold) {
    EXPECT_LT(peakKiB.load(), kCeilingKiB);
  }
  EXPECT_TRUE(daemon_->Running()) << daemon_->Stderr();
  EXPECT_GE(GetaddrSeconds(port), 0);
}

}  // namespace
}  // namespace e2e
