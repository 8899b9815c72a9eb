/*
 * Checks the server from the client's end of a TCP connection: routing, reply headers and framing,
 * keep-alive, concurrent handlers, listening, closing, body limits and refusal of malformed input.
 * Each test starts a server through Running, sends raw request text over a Conn and checks the
 * reply it reads back. Handlers put what they saw into the reply, so the checks stay on the test's
 * own thread. Locals that a handler captures by reference are declared before the Running, so they
 * outlive the server that calls it. Replies are read in the order of the requests, and a Conn is
 * reused only where the connection is expected to stay open.
 */
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/serve_mux.h"
#include "http/testing/test_server.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using httptest::Conn;
using httptest::Get;
using httptest::Post;
using httptest::Running;

// The lambda holds its own shared_ptr, so the mux lives as long as any copy of the handler, even
// after the test drops its pointer.
Handler MuxOf(std::shared_ptr<ServeMux> mux) {
  return [mux](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); };
}

TEST(Server, RoutesExactPathsOverOneKeepAliveConnection) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/relay", [](ResponseWriter& w, const Request& r) {
    w.Write(r.method + " " + r.path + " ?" + r.rawQuery + " " + r.body);
  });
  Running s(MuxOf(mux));
  Conn c(s.Port());
  ASSERT_TRUE(c.Connected());

  c.Send(Get("/relay"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Query and body are both empty, which leaves the bare "?" and the trailing space.
  EXPECT_EQ(r->body, "GET /relay ? ");

  // A pattern without a trailing slash matches neither deeper paths nor the same path with a slash
  // added. Each 404 must also leave the connection in step, or the next read on it would fail.
  for (const char* other : {"/relay/x", "/relay/", "/", "/getaddr"}) {
    c.Send(Get(other));
    r = c.Read();
    ASSERT_TRUE(r) << other;
    EXPECT_EQ(r->status, 404) << other;
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }

  // The path is decoded before routing (%61 is "a"), while the query reaches the handler
  // undecoded, so its %20 stays as sent.
  c.Send(Get("/rel%61y?a=1&b=%20"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /relay ?a=1&b=%20 ");

  c.Send(Post("/relay", "{\"x\":1}"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /relay ? {\"x\":1}");
}

TEST(Server, WithoutAHandlerEveryPathIsNotFound) {
  Running s(nullptr);
  Conn c(s.Port());
  for (const char* path : {"/", "/relay", "/getaddr"}) {
    c.Send(Get(path));
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST(Server, ReplyFormat) {
  Running s([](ResponseWriter& w, const Request& r) {
    if (r.path == "/json") {
      w.Header().Set("access-control-allow-origin", "*");
      w.Write("{\"a\":1}");
    } else if (r.path == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{}");
    } else if (r.path == "/empty") {
      // Sets a header but writes no body, to show what an empty 200 looks like. The lookup is in
      // lower case although the client sends the name in capitals, so it passes only if case is
      // ignored.
      w.Header().Set("X-Seen", r.headers.Get("x-custom-header"));
    } else if (r.path == "/created") {
      w.WriteHeader(201);
    }
  });
  Conn c(s.Port());

  c.Send(Get("/json"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"a\":1}");
  // The type is not guessed from the content: a JSON body without a declared type still goes out
  // as plain text.
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->Header("Content-Length"), "7");
  EXPECT_THAT(r->Header("Date"), HasSubstr(" GMT"));

  c.Send(Get("/typed"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");

  c.Send(Get("/empty", "X-CUSTOM-HEADER: seen\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_EQ(r->Header("Content-Type"), "<none>");
  EXPECT_EQ(r->Header("X-Seen"), "seen");

  c.Send(Get("/created"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);

  c.Send("HEAD /json HTTP/1.1\r\nHost: x\r\n\r\n");
  // The length is that of the body a GET would have had, 7 bytes. The flag tells the reader not to
  // wait for them.
  r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "7");
  // The next reply follows at once: the HEAD reply carried no body.
  c.Send(Get("/created"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
}

TEST(Server, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  Running s([](ResponseWriter& w, const Request& r) { w.Write(r.proto); });
  {
    Conn c(s.Port());
    c.Send(Get("/", "Connection: close\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Conn c(s.Port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "HTTP/1.0");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Conn c(s.Port());
    // HTTP/1.0 closes by default, so only the explicit keep-alive lets the second request on this
    // connection be answered.
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(c.Read());
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(c.Read());
  }
}

TEST(Server, ServesEachConnectionOnAThreadOfItsOwn) {
  constexpr int kClients = 8;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // Each handler waits until every client is inside one: that only ends
  // when the connections are served at the same time.
  Running s([&](ResponseWriter& w, const Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex so that other handlers can get in; the eighth raises the count to
    // 8 and its notify wakes the rest. The count never falls, so a late waker still sees 8. If the
    // handlers ran one after another, the first would give up after 10 seconds and answer "alone"
    // instead of hanging the test.
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= kClients; });
    w.Write(all ? "together" : "alone");
  });
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; ++i) {
    // The async policy matters: deferred tasks would run one at a time inside get(), and the
    // handlers could never meet.
    replies.push_back(std::async(std::launch::async, [&] {
      Conn c(s.Port());
      c.Send(Get("/"));
      auto r = c.Read();
      return r ? r->body : std::string("no reply");
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), "together");
}

// Connections are dealt out to the I/O threads' event loops in turn: each
// loop serves its own (twice over a kept-alive connection), and a close
// reaches every one of them.
TEST(Server, ConnectionsOnEveryIoThreadAreServedAndClosed) {
  ServerOptions opts;
  opts.ioThreads = 3;
  opts.handler = [](ResponseWriter& w, const Request&) { w.Write("ok"); };
  Running s(std::move(opts));
  std::vector<std::unique_ptr<Conn>> conns;
  // Dealt out in turn, seven connections over three threads fall 3, 2 and 2, so every loop has
  // more than one to serve and to close.
  for (int i = 0; i < 7; ++i) {
    conns.push_back(std::make_unique<Conn>(s.Port()));
    for (int k = 0; k < 2; ++k) {
      conns.back()->Send(Get("/"));
      auto r = conns.back()->Read();
      ASSERT_TRUE(r) << "connection " << i << ", request " << k;
      EXPECT_EQ(r->body, "ok");
    }
  }
  s.server().Close();
  EXPECT_EQ(s.WaitServe().Message(), "http: Server closed");
  for (auto& c : conns) EXPECT_TRUE(c->ClosedByServer());
}

TEST(Server, CloseEndsServeAndOpenConnections) {
  Running s([](ResponseWriter& w, const Request&) { w.Write("ok"); });
  // Copied while the server is still listening, for the connection attempt after the close.
  const std::string port = s.Port();
  Conn idle(port);
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.Read());  // now an idle keep-alive connection

  s.server().Close();
  base::Error err = s.WaitServe();
  EXPECT_EQ(err.Message(), "http: Server closed");
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_FALSE(Conn(port).Connected());
  // A closed server stays closed: serving again returns the same error instead of listening anew.
  EXPECT_EQ(s.server().Serve().Message(), "http: Server closed");
  s.server().Close();  // again: nothing happens
}

TEST(Server, CloseFromAHandlerEndsServe) {
  std::promise<void> entered;
  // The handler needs the server, which exists only once Running is built, so the pointer is
  // filled in afterwards. That is done before the request is sent, so the handler never sees it
  // null.
  Server* self = nullptr;
  Running s([&](ResponseWriter& w, const Request&) {
    // A promise can be set only once, so this handler must not run for a second request.
    entered.set_value();
    // Close is called on a handler that is itself still running, so it must not wait for handlers
    // to finish, or it would wait for itself.
    self->Close();
    w.Write("closing");
  });
  self = &s.server();
  Conn c(s.Port());
  c.Send(Get("/"));
  entered.get_future().wait();
  EXPECT_EQ(s.WaitServe().Message(), "http: Server closed");
}

TEST(Server, ListenAddresses) {
  Running s([](ResponseWriter&, const Request&) {});
  const std::string busy = s.Port();
  EXPECT_NE(busy, "");
  EXPECT_NE(busy, "0");

  // The first server holds its port for the whole test, so binding it again fails. The port must
  // be a number: service names are not looked up, and 65536 is one past the highest TCP port.
  const std::pair<std::string, std::string> cases[] = {
      {":" + busy, "listen tcp :" + busy + ": bind: Address already in use"},
      {"localhost", "listen tcp localhost: missing port in address"},
      {":http", "listen tcp :http: unknown port"},
      {":65536", "listen tcp :65536: unknown port"},
  };
  for (const auto& [addr, want] : cases) {
    ServerOptions opts;
    opts.addr = addr;
    Server server(opts);
    EXPECT_EQ(server.Serve().Message(), want) << addr;
    EXPECT_EQ(server.Port(), "");
  }

  ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  Server loopback(opts);
  // An error that tests false means success. Serve is never called here: a listening socket is
  // enough for the connect to succeed, and the port is the one the system picked in place of 0.
  EXPECT_FALSE(loopback.Listen());
  EXPECT_NE(loopback.Port(), "0");
  EXPECT_TRUE(Conn(loopback.Port()).Connected());
}

TEST(Server, RequestBodyLimit) {
  Running s([](ResponseWriter& w, const Request& r) { w.Write(std::to_string(r.body.size())); },
            16);
  {
    Conn c(s.Port());
    c.Send(Post("/", std::string(16, 'a')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "16");
  }
  {
    Conn c(s.Port());
    c.Send(Post("/", std::string(17, 'a')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Conn c(s.Port());  // no length given up front
    // Chunk sizes are hexadecimal, so "a" is 10 bytes. The first chunk fits in the limit of 16 and
    // the second brings the total to 20, so the limit has to hold for the sum of the chunks, not
    // for each one.
    c.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
}

TEST(Server, DefaultBodyLimitIsOneMebibyte) {
  Running s([](ResponseWriter& w, const Request& r) { w.Write(std::to_string(r.body.size())); });
  ServerOptions defaults;
  // Stops the test if the default changes, because the sizes and the "1048576" below are written
  // for this value.
  ASSERT_EQ(defaults.maxBodyBytes, size_t{1} << 20);
  Conn c(s.Port());
  c.Send(Post("/", std::string(size_t{1} << 20, 'a')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1048576");
  c.Send(Post("/", std::string((size_t{1} << 20) + 1, 'a')));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  Running s([](ResponseWriter& w, const Request& r) { w.Write(r.body); });
  Conn c(s.Port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this read returns. A server that waited for the body first would
  // leave both sides waiting, and the interim reply is read separately from the final one.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, MalformedRequestsGetBadRequestAndAClose) {
  Running s([](ResponseWriter& w, const Request&) { w.Write("ok"); });
  // In turn: a request line without its three parts, a target that does not start with a slash,
  // and a header line without a colon. Each needs a new connection, since the server closes the
  // one it refused.
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET relay HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    Conn c(s.Port());
    c.Send(bad);
    auto r = c.Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c.ClosedByServer());
  }
}

}  // namespace
}  // namespace http
