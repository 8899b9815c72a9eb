// The server against clients of the open internet: oversized fields, floods
// of idle connections, clients that trickle bytes, declare huge bodies, never
// end a chunk header or never read their reply. In every case the server
// stays up, a new well-behaved client is served, and its threads and memory
// stay bounded. Time limits are short here so that the tests are quick;
// waits are bounded generously and no duration is asserted.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "http/testing/test_server.h"
#include "utils/log.h"
#include "utils/testing/log_capture.h"

namespace http {
namespace {

using httptest::Conn;
using httptest::Get;
using httptest::Running;
using namespace std::chrono_literals;

// Threads of this process.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Polls until the condition holds; false when it still does not after the
// (generous) bound.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A new client gets its reply (the connection's receive bound is 10 s).
void ExpectServed(const std::string& port) {
  Conn c(port);
  ASSERT_TRUE(c.Connected());
  c.Send(Get("/"));
  auto r = c.Read();
  ASSERT_TRUE(r) << "a well-behaved client got no reply";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

Handler Ok() {
  return [](ResponseWriter& w, const Request&) { w.Write("ok"); };
}

TEST(ServerAbuse, HeaderFieldsTooLongForTheParserAreRefusedWith431) {
  // Asking for a larger header limit than the parser can take is clamped:
  // a 64 KiB field made the parser throw, which ended the process.
  ServerOptions opts;
  opts.handler = Ok();
  opts.maxHeaderBytes = size_t{1} << 20;
  Running s(std::move(opts));
  struct Case {
    const char* name;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"60 KiB value", "X-Big: " + std::string(60 << 10, 'a') + "\r\n", 200},
      {"64 KiB value", "X-Big: " + std::string(64 << 10, 'a') + "\r\n", 431},
      {"65535-byte value", "X-Big: " + std::string(65535, 'a') + "\r\n", 431},
      {"64 KiB name", std::string(64 << 10, 'n') + ": v\r\n", 431},
      {"1 MiB value", "X-Big: " + std::string(1 << 20, 'a') + "\r\n", 431},
      {"many fields, 70 KiB in all",
       [] {
         std::string f;
         for (int i = 0; i < 70; ++i)
           f += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
         return f;
       }(),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.Port());
    conn.Send(Get("/", c.fields));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(conn.ClosedByServer());
    }
    ExpectServed(s.Port());
  }
}

TEST(ServerAbuse, TwoThousandIdleConnectionsLeaveRoomForANewClient) {
  constexpr int kIdle = 2000;
  constexpr size_t kCap = 64;
  // Both ends of every connection live in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "descriptor limit " << files.rlim_cur;

  ServerOptions opts;
  opts.handler = Ok();
  opts.maxConnections = kCap;
  Running s(std::move(opts));
  ExpectServed(s.Port());
  const int threadsBefore = ThreadCount();
  const long memoryBefore = ResidentKiB();

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Conn>(s.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  // The server works through the newcomers, closing the longest-idle one for
  // each; a well-behaved client among them is served.
  ExpectServed(s.Port());
  EXPECT_LE(ThreadCount(), threadsBefore + static_cast<int>(kCap) + 2);
  EXPECT_LT(ResidentKiB() - memoryBefore, 256 << 10);
  // The earliest idle connections were the ones closed.
  EXPECT_TRUE(idle.front()->ClosedByServer());

  idle.clear();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
  ExpectServed(s.Port());
}

TEST(ServerAbuse, ConnectionCapKeepsNewcomersWaitingWhileEveryConnectionIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/hold") {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Write("ok");
  };
  Running s(std::move(opts));
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Conn>(s.Port()));
    busy.back()->Send(Get("/hold"));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside == 3; }));
  }
  // Accepted by the kernel, not yet by the server: no reply while all three
  // are inside a request.
  Conn waiting(s.Port(), /*receiveTimeoutSeconds=*/1);
  ASSERT_TRUE(waiting.Connected());
  waiting.Send(Get("/"));
  EXPECT_FALSE(waiting.Read());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& b : busy) EXPECT_TRUE(b->Read());
  std::optional<httptest::Reply> r;
  EXPECT_TRUE(Eventually([&] { return (r = waiting.Read()).has_value(); }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ServerAbuse, TimeLimitsCoverTheWholeRequestAndTheIdleWait) {
  ServerOptions opts;
  opts.handler = Ok();
  opts.readTimeout = 2500ms;
  opts.idleTimeout = 1000ms;
  Running s(std::move(opts));

  // One byte a second: each byte comes well within the limit, the request
  // as a whole does not.
  std::atomic<bool> closed{false};
  std::thread slow([&] {
    Conn c(s.Port());
    const std::string request = Get("/");
    for (size_t i = 0; i < request.size() && !closed; ++i) {
      if (!c.Send(request.substr(i, 1))) break;
      std::this_thread::sleep_for(1s);
      char byte;
      if (::recv(c.Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) closed = true;
    }
  });
  ExpectServed(s.Port());  // meanwhile
  slow.join();
  EXPECT_TRUE(closed) << "the trickling client was never cut off";

  // A connection that never sends, and one idle after a reply.
  Conn silent(s.Port());
  Conn kept(s.Port());
  kept.Send(Get("/"));
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(kept.ClosedByServer());
  ExpectServed(s.Port());
}

TEST(ServerAbuse, DeclaredTenGigabyteBodyIsRefusedUnread) {
  std::atomic<int> handled{0};
  Running s([&](ResponseWriter& w, const Request&) {
    ++handled;
    w.Write("ok");
  });
  for (const char* framing : {"Content-Length: 10000000000\r\n", ""}) {
    SCOPED_TRACE(framing);
    Conn c(s.Port());
    if (*framing) {
      c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n");
    } else {
      // The same size announced as one chunk.
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2540be400\r\n");
    }
    c.Send(std::string(64 << 10, 'a'));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "413 Request Entity Too Large");
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  EXPECT_EQ(handled, 0);
  ExpectServed(s.Port());
}

TEST(ServerAbuse, EndlessChunkHeaderOrTrailerIsCutOffAtTheBufferBound) {
  Running s(Ok());
  const long memoryBefore = ResidentKiB();
  struct Case {
    const char* name;
    std::string start;
    char filler;
  };
  const Case cases[] = {
      {"chunk-size line", "5;ext=", 'x'},
      {"trailer", "0\r\nX-Trailer: ", 'y'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.Port());
    timeval tv{10, 0};
    ::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
    // The line never ends: the server must give up long before 64 MiB.
    const std::string block(64 << 10, c.filler);
    size_t sent = 0;
    while (sent < (size_t{64} << 20) && conn.Send(block)) sent += block.size();
    EXPECT_LT(sent, size_t{64} << 20) << "the server kept reading";
    ExpectServed(s.Port());
  }
  EXPECT_LT(ResidentKiB() - memoryBefore, 32 << 10);
}

TEST(ServerAbuse, ClientThatNeverReadsItsReplyIsDropped) {
  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, const Request&) { w.Write(std::string(1 << 20, 'r')); };
  opts.writeTimeout = 500ms;
  Running s(std::move(opts));
  Conn c(s.Port());
  int small = 4096;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string pipelined;
  for (int i = 0; i < 32; ++i) pipelined += Get("/");
  c.Send(pipelined);
  // Meanwhile the server is writing to it, and serves others.
  Conn other(s.Port());
  other.Send(Get("/"));
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
  // Once the write time is up the connection is closed: reading now finds
  // its end long before 32 replies.
  std::this_thread::sleep_for(1500ms);
  size_t got = 0;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(c.Fd(), chunk, sizeof chunk, 0)) > 0;) got += static_cast<size_t>(n);
  EXPECT_LT(got, size_t{4} << 20) << "the server kept writing to a client that did not read";
}

TEST(ServerAbuse, HandlerFaultsNeverReachTheWire) {
  utils::testing::LogCapture log;
  Running s([](ResponseWriter& w, const Request& r) {
    if (r.path == "/inject") {
      w.Header().Set("X-Injected", "a\r\nSet-Cookie: stolen=1");
      w.Header().Set("X-Bare-Lf", "a\nb");
      w.Header().Set("Bad Name", "v");
      w.Header().Set("X-Fine", "kept\tvalue");
      w.Write("body");
    } else if (r.path == "/status") {
      w.WriteHeader(std::stoi(r.rawQuery));
      w.Write("handler's body");
    } else if (r.path == "/throw") {
      throw std::runtime_error("handler bug");
    } else {
      w.Write("ok");
    }
  });
  Conn c(s.Port());
  c.Send(Get("/inject"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Fine"), "kept\tvalue");
  EXPECT_EQ(r->Header("X-Injected"), "<none>");
  EXPECT_EQ(r->Header("Set-Cookie"), "<none>");
  EXPECT_EQ(r->Header("X-Bare-Lf"), "<none>");
  EXPECT_EQ(r->Header("b"), "<none>");
  EXPECT_EQ(r->Header("Bad Name"), "<none>");
  EXPECT_EQ(r->body, "body");

  for (const char* status : {"0", "99", "1000", "-1"}) {
    c.Send(Get(std::string("/status?") + status));
    r = c.Read();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, 500) << status;
    EXPECT_EQ(r->body, "500 Internal Server Error");
  }
  c.Send(Get("/status?299"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 299);

  // A handler that throws: no reply, the connection closes, the server
  // serves on.
  Conn t(s.Port());
  t.Send(Get("/throw"));
  EXPECT_FALSE(t.Read());
  ExpectServed(s.Port());

  const std::vector<std::string> logged = log.Lines();
  int corrections = 0;
  for (const auto& l : logged)
    corrections += l.find("corrected a handler's reply") != std::string::npos;
  EXPECT_EQ(corrections, 1) << "logged once per process";
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find("handler failed: handler bug") != std::string::npos;
  }));
}

TEST(ServerAbuse, ShutdownLetsTheRequestInFlightFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  Running s([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Write("done");
  });
  const std::string port = s.Port();
  Conn idle(port);
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.Read());
  Conn slow(port);
  slow.Send(Get("/slow"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }

  auto stopped = std::async(std::launch::async, [&] { return s.server().Shutdown(30s); });
  EXPECT_EQ(s.WaitServe().Message(), "http: Server closed");
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_FALSE(Conn(port).Connected());
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // still waiting
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(slow.ClosedByServer());
  base::Error err = stopped.get();
  EXPECT_FALSE(err) << err.Message();
}

TEST(ServerAbuse, ShutdownGivesUpOnAHandlerThatOutlastsItsTime) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  Running s([&](ResponseWriter& w, const Request&) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.Write("late");
  });
  Conn c(s.Port());
  c.Send(Get("/"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }
  base::Error err = s.server().Shutdown(200ms);
  EXPECT_EQ(err.Message(), "http: Server shutdown timed out with 1 connections in flight");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(c.Read());  // its connection was closed under it
}

}  // namespace
}  // namespace http
