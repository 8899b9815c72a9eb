// The server's limits, each pinned to its configured value: the time limits
// (a connection is cut off at its limit, not before and not much after),
// the framing rules of RFC 9112, and the prompt 503 of a full worker queue or
// memory budget. Limits are short here so that the tests are quick; the
// lower bounds are exact, the upper ones leave room for a loaded machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/testing/test_server.h"

namespace http {
namespace {

using httptest::Conn;
using httptest::Get;
using httptest::Running;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room above a limit for a loaded machine.
constexpr auto kSlack = 1500ms;

Handler Ok() {
  return [](ResponseWriter& w, const Request&) { w.Write("ok"); };
}

// Sends `data` a byte every `pace` until the server closes the connection;
// the time of the close, measured from `from`.
Clock::duration TrickleUntilClosed(Conn& c, const std::string& data, std::chrono::milliseconds pace,
                                   Clock::time_point from) {
  for (size_t i = 0;; i = (i + 1) % data.size()) {
    char byte;
    if (::recv(c.Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || !c.Send(data.substr(i, 1))) {
      return Clock::now() - from;
    }
    std::this_thread::sleep_for(pace);
    if (Clock::now() - from > 30s) return Clock::now() - from;
  }
}

ServerOptions Timed(std::chrono::milliseconds read, std::chrono::milliseconds header,
                    std::chrono::milliseconds idle) {
  ServerOptions opts;
  opts.handler = Ok();
  opts.readTimeout = read;
  opts.headerTimeout = header;
  opts.idleTimeout = idle;
  return opts;
}

// How long until the server closes a connection that sends nothing.
Clock::duration UntilClosed(Conn& c, Clock::time_point from) {
  EXPECT_TRUE(c.ClosedByServer());
  return Clock::now() - from;
}

// On a kept-alive connection: a request and its reply, `idle` without a
// byte, then a header trickled until the server closes; the time from its
// first byte to the close.
Clock::duration HeaderCutAfterIdle(Conn& c, std::chrono::milliseconds idle) {
  c.Send(Get("/"));
  EXPECT_TRUE(c.Read());
  std::this_thread::sleep_for(idle);
  const auto firstByte = Clock::now();
  return TrickleUntilClosed(c, Get("/", "X-Pad: " + std::string(500, 'p') + "\r\n"), 50ms,
                            firstByte);
}

TEST(ServerLimits, WholeRequestTimeCountsFromTheConnectionsStart) {
  Running s(Timed(2000ms, 10s, 10s));
  // Silent for most of the request time, then a byte every 50 ms: cut off
  // the request time after it connected, not after its first byte.
  const auto start = Clock::now();
  Conn c(s.Port(), /*receiveTimeoutSeconds=*/20);
  std::this_thread::sleep_for(1500ms);
  const auto closedAt =
      TrickleUntilClosed(c, Get("/", "X-Pad: " + std::string(500, 'p') + "\r\n"), 50ms, start);
  EXPECT_GE(closedAt, 1950ms);
  EXPECT_LT(closedAt, 2000ms + kSlack);
}

TEST(ServerLimits, HeaderTimeCountsFromTheFirstByte) {
  Running s(Timed(10s, 1000ms, 10s));
  Conn c(s.Port(), /*receiveTimeoutSeconds=*/20);
  std::this_thread::sleep_for(1500ms);  // longer than the header time: not yet counting
  const auto firstByte = Clock::now();
  const auto closedAt =
      TrickleUntilClosed(c, Get("/", "X-Pad: " + std::string(500, 'p') + "\r\n"), 50ms, firstByte);
  EXPECT_GE(closedAt, 950ms);
  EXPECT_LT(closedAt, 1000ms + kSlack);
}

TEST(ServerLimits, IdleKeptAliveConnectionClosesAtItsIdleTime) {
  Running s(Timed(10s, 10s, 1500ms));
  Conn c(s.Port(), /*receiveTimeoutSeconds=*/20);
  c.Send(Get("/"));
  ASSERT_TRUE(c.Read());
  const auto replied = Clock::now();
  const auto closedAt = UntilClosed(c, replied);
  EXPECT_GE(closedAt, 1450ms);
  EXPECT_LT(closedAt, 1500ms + kSlack);

  // A later request's time counts from its own first byte: idle for most of
  // the idle time, it still gets its whole request time.
  Running t(Timed(1500ms, 10s, 3s));
  Conn d(t.Port(), /*receiveTimeoutSeconds=*/20);
  const auto cut = HeaderCutAfterIdle(d, 2s);
  EXPECT_GE(cut, 1450ms);
  EXPECT_LT(cut, 1500ms + kSlack);
}

// Each phase keeps its own time whatever the time of the one before: the
// idle wait after a quick request outlasts the header's time, and a later
// header's time ends before the idle wait would.
TEST(ServerLimits, EachPhaseEndsAtItsOwnTimeWhateverTheOneBefore) {
  Running s(Timed(10s, 600ms, 2500ms));
  Conn c(s.Port(), /*receiveTimeoutSeconds=*/20);
  c.Send(Get("/"));
  ASSERT_TRUE(c.Read());
  const auto closedAt = UntilClosed(c, Clock::now());
  EXPECT_GE(closedAt, 2450ms);
  EXPECT_LT(closedAt, 2500ms + kSlack);

  Conn d(s.Port(), /*receiveTimeoutSeconds=*/20);
  const auto cut = HeaderCutAfterIdle(d, 300ms);
  EXPECT_GE(cut, 550ms);
  EXPECT_LT(cut, 600ms + kSlack);
}

TEST(ServerLimits, SlowReaderIsCutOffAtTheWriteTime) {
  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, const Request&) { w.Write(std::string(8 << 20, 'r')); };
  opts.writeTimeout = 1000ms;
  Running s(std::move(opts));
  Conn c(s.Port(), /*receiveTimeoutSeconds=*/20);
  int small = 4096;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send(Get("/"));
  const auto sent = Clock::now();
  // Reads a little now and then: the server may not wait for it beyond the
  // write time whatever its pace.
  char chunk[1024];
  Clock::duration closedAt{};
  for (;;) {
    const ssize_t n = ::recv(c.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      closedAt = Clock::now() - sent;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(closedAt, 950ms);
  EXPECT_LT(closedAt, 1000ms + kSlack);
}

// Framing a proxy in front could read differently is refused and the
// connection closed: whatever the body held is never served as a request.
TEST(ServerLimits, FramingByRfc9112) {
  std::atomic<int> smuggled{0};
  Running s([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/smuggled") ++smuggled;
    w.Write("ok:" + r.body);
  });
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of a 200
  };
  const std::vector<Case> cases = {
      {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + inner, 400,
       ""},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + inner, 400,
       ""},
      {"chunked, identity",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + inner, 400,
       ""},
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + inner, 400, ""},
      {"two fields, chunked first",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n" +
           inner,
       400, ""},
      {"obs-folded chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + inner, 400, ""},
      {"with Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBody + inner,
       400, ""},
      {"on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody + inner,
       400, ""},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"two Hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
       200, "ok:hello"},
      {"gzip, Chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + chunkedBody, 200,
       "ok:hello"},
      {"no Host on HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 200, "ok:"},
      {"blank lines before the request line", "\r\n\r\n" + Get("/"), 200, "ok:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.Port());
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r->body, "400 Bad Request");
      if (c.request.substr(0, c.request.find("\r\n")).ends_with("HTTP/1.1")) {
        EXPECT_EQ(r->Header("Connection"), "close");
      }
      EXPECT_TRUE(conn.ClosedByServer());
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_EQ(smuggled, 0);
}

// Blocks handlers of "/hold" until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;

  Handler Wrap() {
    return [this](ResponseWriter& w, const Request& r) {
      if (r.path == "/hold") {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      }
      w.Write("ok");
    };
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return inside >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

void ExpectUnavailable(const std::optional<httptest::Reply>& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "503 Service Unavailable");
  EXPECT_EQ(r->Header("Retry-After"), "1");
  EXPECT_EQ(r->Header("Connection"), "close");
}

// Opens the gate as the test ends, however it ends (a server waits for its
// handlers as it goes).
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

TEST(ServerLimits, FullWorkerQueueAnswers503AtOnce) {
  Gate gate;
  ServerOptions opts;
  opts.handler = gate.Wrap();
  opts.workers = 2;
  opts.workQueue = 0;  // no request waits for a worker
  Running s(std::move(opts));
  OpenAtEnd opener{gate};
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(s.Port()));
    held.back()->Send(Get("/hold"));
  }
  ASSERT_TRUE(gate.WaitInside(2));
  Conn late(s.Port(), /*receiveTimeoutSeconds=*/5);
  const auto sent = Clock::now();
  late.Send(Get("/"));
  ExpectUnavailable(late.Read());
  EXPECT_LT(Clock::now() - sent, 2s) << "the 503 came only after a wait";
  gate.Open();
  for (auto& c : held) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // A worker is free again.
  Conn after(s.Port());
  after.Send(Get("/"));
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ServerLimits, FullMemoryBudgetAnswers503AndRecovers) {
  Gate gate;
  ServerOptions opts;
  opts.handler = gate.Wrap();
  opts.maxInFlightBytes = 300 << 10;
  Running s(std::move(opts));
  OpenAtEnd opener{gate};
  const std::string body(100 << 10, 'b');
  auto post = [&](const std::string& path) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // Two bodies held by handlers take most of the budget.
  Conn a(s.Port()), b(s.Port());
  a.Send(post("/hold"));
  b.Send(post("/hold"));
  ASSERT_TRUE(gate.WaitInside(2));
  Conn c(s.Port());
  c.Send(post("/"));
  ExpectUnavailable(c.Read());
  // A small request still gets through, on the reserve for such.
  Conn small(s.Port());
  small.Send(Get("/"));
  auto served = small.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "ok");
  gate.Open();
  EXPECT_TRUE(a.Read());
  EXPECT_TRUE(b.Read());
  // Their memory is back in the budget.
  Conn d(s.Port());
  d.Send(post("/"));
  auto r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Near the cap, connections that dawdle over their header are cut short so
// that a newcomer is served long before their header time is up.
TEST(ServerLimits, UnderPressureSlowHeadersMakeRoom) {
  constexpr int kCap = 20;
  ServerOptions opts;
  opts.handler = Ok();
  opts.maxConnections = kCap;
  Running s(std::move(opts));
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < kCap; ++i) {
    slow.emplace_back([&] {
      Conn c(s.Port());
      const std::string request = Get("/", "X-Pad: " + std::string(4000, 'p') + "\r\n");
      for (size_t j = 0; j < request.size() && !stop; ++j) {
        if (!c.Send(request.substr(j, 1))) break;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  Conn newcomer(s.Port(), /*receiveTimeoutSeconds=*/10);
  const auto sent = Clock::now();
  newcomer.Send(Get("/"));
  auto r = newcomer.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_LT(Clock::now() - sent, 5s);  // the header time is 20 s
  stop = true;
  for (auto& t : slow) t.join();
}

}  // namespace
}  // namespace http
