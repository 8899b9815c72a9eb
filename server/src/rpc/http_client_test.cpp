#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "rpc/client.h"
#include "rpc/testing/client_test_util.h"
#include "rpc/testing/fake_server.h"

namespace rpc {
namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using testing::FakeServer;
using testing::MustDial;
using testing::RefusingPort;
using testing::Reply;
using namespace std::chrono_literals;

// A server that records the raw bytes of each request on one connection and
// answers request n with result "n".
class RawHttpServer {
 public:
  RawHttpServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHttpServer() { thread_.join(); }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the connection to close, then returns every request seen.
  std::vector<std::string> Requests() {
    thread_.join();
    thread_ = std::thread([] {});
    return requests_;
  }

 private:
  void Serve() {
    asio::ip::tcp::socket s = acceptor_.accept();
    std::string buf;
    boost::system::error_code ec;
    for (int n = 1;; ++n) {
      size_t headEnd = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      if (ec) return;
      std::string head = buf.substr(0, headEnd);
      size_t at = head.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (buf.size() < headEnd + length) {
        asio::read(s, asio::dynamic_buffer(buf),
                   asio::transfer_exactly(headEnd + length - buf.size()));
      }
      requests_.push_back(buf.substr(0, headEnd + length));
      buf.erase(0, headEnd + length);
      std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(,"result":")" +
                         std::to_string(n) + R"("})";
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(s, asio::buffer(res), ec);
      if (ec) return;
    }
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::string> requests_;
};

TEST(HttpClient, SendsExactRequestBytesOnOneConnection) {
  RawHttpServer server;
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  {
    auto client = MustDial("http://alice:secret@" + host + "/rpc/v1?key=k");
    auto a = client->Call("eth_blockNumber", {});
    auto b = client->Call("eth_getBalance",
                          json::array{"0x00000000000000000000000000000000000000ab", "latest"});
    auto c = client->Call("eth_call", json::array{json::object{{"to", nullptr}}, "latest"});
    ASSERT_FALSE(a.err) << a.err.Message();
    EXPECT_EQ(a.value(), "1");
    EXPECT_EQ(b.value(), "2");
    EXPECT_EQ(c.value(), "3");
  }
  auto head = [&](size_t length) {
    return "POST /rpc/v1?key=k HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
           "Authorization: Basic YWxpY2U6c2VjcmV0\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})",
      R"({"jsonrpc":"2.0","id":2,"method":"eth_getBalance","params":["0x00000000000000000000000000000000000000ab","latest"]})",
      R"({"jsonrpc":"2.0","id":3,"method":"eth_call","params":[{"to":null},"latest"]})",
  };
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i], head(bodies[i].size()) + bodies[i]);
}

TEST(HttpClient, IdsCountFromOnePerClient) {
  FakeServer server;
  server.On("net_version", [](const json::array&) { return Reply::Result("1337"); });
  auto first = MustDial(server.Url());
  auto second = MustDial(server.Url());
  EXPECT_TRUE(first->Call("net_version", {}).ok());
  EXPECT_TRUE(first->Call("net_version", {}).ok());
  EXPECT_TRUE(second->Call("net_version", {}).ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].id, 1);
  EXPECT_EQ(reqs[1].id, 2);
  EXPECT_EQ(reqs[2].id, 1);
}

TEST(HttpClient, AnswersAndFailures) {
  struct Case {
    const char* name;
    Reply reply;
    const char* result;  // serialized result, or nullptr for an error
    const char* error;
  } cases[] = {
      {"result", Reply::Result("0x539"), R"("0x539")", nullptr},
      {"null result", Reply::Result(nullptr), "null", nullptr},
      {"error object", Reply::Error(-32000, "nonce too low"), nullptr, "nonce too low"},
      {"error with data", Reply::Error(3, "execution reverted", "0x08c379a0"), nullptr,
       "execution reverted"},
      {"missing result", Reply::Object({}), nullptr, "no result in JSON-RPC response"},
      {"status 500", Reply::Status(500, "node exploded"), nullptr,
       "500 Internal Server Error: node exploded"},
      {"status 404 without body", Reply::Status(404, ""), nullptr, "404 Not Found"},
      {"status 429", Reply::Status(429, "slow down"), nullptr, "429 Too Many Requests: slow down"},
      {"not JSON", Reply::Raw("<html>gateway</html>"), nullptr, nullptr},
  };
  FakeServer server;
  auto client = MustDial(server.Url());
  for (auto& c : cases) {
    server.On("m", [&](const json::array&) { return c.reply; });
    auto got = client->Call("m", {});
    if (c.result) {
      ASSERT_FALSE(got.err) << c.name << ": " << got.err.Message();
      EXPECT_EQ(json::serialize(got.value()), c.result) << c.name;
    } else if (c.error) {
      EXPECT_EQ(got.err.Message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(got.err.Message().starts_with("invalid JSON-RPC response: "))
          << c.name << ": " << got.err.Message();
    }
  }
}

// What a node writes reaches our log lines: one line per message, and no
// more than a bounded excerpt of it.
TEST(HttpClient, NodeTextInErrorsIsOneLineAndCut) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"error message with line breaks", Reply::Error(-32000, "bad\nline\r\n\tnext\x01\x7f"),
       "bad\\nline\\r\\n\\tnext\\x01\\x7f"},
      {"UTF-8 stays", Reply::Error(-32000, "gr\u00fc\u00df"), "gr\u00fc\u00df"},
      {"error status body", Reply::Status(500, "<html>\n<b>down</b>\n</html>"),
       "500 Internal Server Error: <html>\\n<b>down</b>\\n</html>"},
      {"long error body", Reply::Status(502, std::string(10000, 'x')),
       "502 Bad Gateway: " + std::string(512, 'x') + "... (9488 more bytes)"},
      {"long error message", Reply::Error(-32000, std::string(600, 'y')),
       std::string(512, 'y') + "... (88 more bytes)"},
      {"no message", Reply::Object({{"error", json::object{{"data", "a\nb"}}}}),
       R"(JSON-RPC error {"data":"a\\nb"})"},  // the backslash escaped too
  };
  FakeServer server;
  auto client = MustDial(server.Url());
  for (auto& c : cases) {
    server.On("m", [&](const json::array&) { return c.reply; });
    EXPECT_EQ(client->Call("m", {}).err.Message(), c.want) << c.name;
  }
}

// A peer that sends one answer too many (a node, a proxy or a load
// balancer): the extra answer, already read into the connection's buffer,
// carries the id the next request will have. It must not be taken as that
// request's answer.
TEST(HttpClient, ExtraAnswerAfterAnAnswerIsNotReadAsTheNextOne) {
  FakeServer server;
  server.On("first", [](const json::array&) {
    return Reply::Result("first").Then(R"({"jsonrpc":"2.0","id":2,"result":"stale"})");
  });
  server.On("second", [](const json::array&) { return Reply::Result("second"); });
  auto client = MustDial(server.Url());
  EXPECT_EQ(client->Call("first", {}).value(), "first");
  auto got = client->Call("second", {});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value(), "second");
  EXPECT_EQ(server.Connections(), 2u);
  // The new connection is clean and is kept.
  EXPECT_EQ(client->Call("second", {}).value(), "second");
  EXPECT_EQ(server.Connections(), 2u);
}

// An answer with another id is no answer to this request, whether it holds
// a result or an error; the connection that brought it is not used again.
// An error with a null id is the node's word that it could not read the
// request, and is passed on. Each case is the first request of a new
// client, so its id is 1.
TEST(HttpClient, AnswersWithAnotherIdFailAndDropTheConnection) {
  const json::object boom{{"code", -1}, {"message", "boom"}};
  struct Case {
    const char* name;
    json::object answer;
    const char* want;
    size_t connections;  // after one more request
  } cases[] = {
      {"result, other id",
       {{"id", 99}, {"result", "x"}},
       "invalid JSON-RPC response: id 99 does not answer request 1",
       2},
      {"error, other id",
       {{"id", 99}, {"error", boom}},
       "invalid JSON-RPC response: id 99 does not answer request 1",
       2},
      {"result, id as text",
       {{"id", "1"}, {"result", "x"}},
       R"(invalid JSON-RPC response: id "1" does not answer request 1)",
       2},
      {"result, no id",
       {{"result", "x"}},
       "invalid JSON-RPC response: id absent does not answer request 1",
       2},
      {"error, null id", {{"id", nullptr}, {"error", boom}}, "boom", 1},
  };
  for (auto& c : cases) {
    FakeServer server;
    server.On("ok", [](const json::array&) { return Reply::Result("ok"); });
    server.On("m", [&](const json::array&) {
      json::object a = c.answer;
      a["jsonrpc"] = "2.0";
      return Reply::Raw(json::serialize(a));
    });
    auto client = MustDial(server.Url());
    EXPECT_EQ(client->Call("m", {}).err.Message(), c.want) << c.name;
    EXPECT_EQ(client->Call("ok", {}).value(), "ok") << c.name;
    EXPECT_EQ(server.Connections(), c.connections) << c.name;
  }
}

TEST(HttpClient, UnreachableNodeShowsOnlyAtTheFirstRequest) {
  RefusingPort refusing;
  std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port());
  auto client = Client::Dial(url);
  ASSERT_FALSE(client.err) << client.err.Message();
  auto got = client.value()->Call("eth_chainId", {});
  EXPECT_EQ(got.err.Message(), "Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                   url.substr(url.rfind(':') + 1) + ": Connection refused");
  // A hosted node's key in the path, query or user information stays out.
  auto keyed = MustDial("http://user:SECRET@127.0.0.1:" + std::to_string(refusing.Port()) +
                        "/v3/SECRET?apikey=SECRET#SECRET");
  EXPECT_EQ(keyed->Call("eth_chainId", {}).err.Message(), got.err.Message());
  // A name that does not resolve.
  auto named = MustDial("http://no-such-host.invalid:8545");
  EXPECT_TRUE(named->Call("eth_chainId", {})
                  .err.Message()
                  .starts_with(
                      "Post \"http://no-such-host.invalid:8545\": resolve no-such-host.invalid: "));
}

TEST(HttpClient, HungNodeTimesOut) {
  FakeServer server;
  server.On("eth_hang", [](const json::array&) { return Reply::Never(); });
  auto client = MustDial(server.Url(), Options{.requestTimeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto got = client->Call("eth_hang", {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.err.Message(), "request timed out");
  EXPECT_EQ(got.err.Kind(), base::ErrorKind::kTimedOut);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, LateAnswerOfATimedOutRequestAnswersNothingElse) {
  FakeServer server;
  server.On("slow", [](const json::array&) { return Reply::Result("slow").After(300ms); });
  server.On("fast", [](const json::array&) { return Reply::Result("fast"); });
  auto client = MustDial(server.Url(), Options{.requestTimeout = 100ms});
  EXPECT_EQ(client->Call("slow", {}).err.Message(), "request timed out");
  std::this_thread::sleep_for(400ms);  // the late answer has been written by now
  auto got = client->Call("fast", {});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value(), "fast");
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(HttpClient, ReusesConnectionsAndNoticesWhenThePeerClosedOne) {
  FakeServer server;
  server.On("m", [](const json::array&) { return Reply::Result(1); });
  auto client = MustDial(server.Url());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->Call("m", {}).err);
  EXPECT_EQ(server.Connections(), 1u);
  server.DropConnections();
  std::this_thread::sleep_for(50ms);
  auto got = client->Call("m", {});
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(HttpClient, BodyLimit) {
  FakeServer server;
  server.On("big", [](const json::array&) { return Reply::Result(json::string(2000, 'a')); });
  server.On("small", [](const json::array&) { return Reply::Result("a"); });
  auto client = MustDial(server.Url(), Options{.maxMessageBytes = 1024});
  EXPECT_EQ(client->Call("big", {}).err.Message(),
            "Post \"" + server.Url().substr(0, server.Url().size() - 1) +
                "\": response body larger than 1024 bytes");
  EXPECT_FALSE(client->Call("small", {}).err);
}

// The memory one answer takes is bounded, not only its length: 15 MiB of
// tiny array elements would take some 500 MB parsed. A log answer of the
// same length, the largest kind the relay asks for, still passes.
TEST(HttpClient, AnswerMemoryIsBounded) {
  std::string tiny = R"({"jsonrpc":"2.0","id":1,"result":[0)";
  tiny.reserve(15 << 20);
  while (tiny.size() < (15 << 20)) tiny += ",0";
  tiny += "]}";
  json::object log{
      {"address", "0x" + std::string(40, 'a')},
      {"topics", json::array{"0x" + std::string(64, 'b'), "0x" + std::string(64, 'c')}},
      {"data", "0x" + std::string(192, 'd')},
      {"blockNumber", "0x1b4"},
      {"transactionHash", "0x" + std::string(64, 'e')},
      {"transactionIndex", "0x0"},
      {"blockHash", "0x" + std::string(64, 'f')},
      {"logIndex", "0x0"},
      {"removed", false}};
  json::array logs;
  while (logs.size() * 650 < (15 << 20)) logs.push_back(log);
  FakeServer server;
  server.On("tiny", [&](const json::array&) { return Reply::Raw(tiny); });
  server.On("eth_getLogs", [&](const json::array&) { return Reply::Result(logs); });
  auto client = MustDial(server.Url());
  EXPECT_EQ(client->Call("tiny", {}).err.Message(),
            "invalid JSON-RPC response: JSON-RPC answer needs more than 67108864 bytes of memory");
  auto got = client->Call("eth_getLogs", {});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value().as_array().size(), logs.size());
}

// A server that answers its n-th request with its n-th scripted answer,
// written in the pieces given with a pause after each (so that the client
// finds them in separate reads), closing the connection after an answer
// that says so and after the last. It records every request it read.
class ScriptedServer {
 public:
  struct Answer {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    bool close = false;
  };

  explicit ScriptedServer(std::vector<Answer> answers)
      : answers_(std::move(answers)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    // Wakes a waiting accept.
    asio::ip::tcp::socket wake(ioc_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Connections() const { return connections_; }

 private:
  void Serve() {
    size_t next = 0;
    while (!stop_ && next < answers_.size()) {
      asio::ip::tcp::socket s = acceptor_.accept();
      if (stop_) return;
      ++connections_;
      s.set_option(asio::ip::tcp::no_delay(true));
      std::string buf;
      boost::system::error_code ec;
      while (next < answers_.size()) {
        size_t headEnd = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        if (ec) break;
        size_t at = buf.find("Content-Length: ");
        size_t length = at < headEnd ? std::stoul(buf.substr(at + 16)) : 0;
        if (buf.size() < headEnd + length) {
          asio::read(s, asio::dynamic_buffer(buf),
                     asio::transfer_exactly(headEnd + length - buf.size()), ec);
          if (ec) break;
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(buf.substr(0, headEnd + length));
        }
        buf.erase(0, headEnd + length);
        const Answer& a = answers_[next++];
        for (const std::string& piece : a.pieces) {
          asio::write(s, asio::buffer(piece), ec);
          if (ec || stop_) break;
          std::this_thread::sleep_for(a.pause);
        }
        if (ec || a.close) break;
      }
    }
  }

  const std::vector<Answer> answers_;
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> connections_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string AnswerBody(int id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")" + result + R"("})";
}

// Every framing of an answer, cut in two at every byte: the answer is read
// whole however its bytes arrive, and a kept-alive connection stays in step.
TEST(HttpClient, AnswerSplitAtEveryByteIsReadWhole) {
  struct Framing {
    const char* name;
    bool close;  // the answer ends with the connection
    std::function<std::string(const std::string& body)> text;
  } framings[] = {
      {"content length", false,
       [](const std::string& body) {
         return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
       }},
      {"chunked, with an extension and a trailer", false,
       [](const std::string& body) {
         std::string half = body.substr(0, body.size() / 2), rest = body.substr(half.size());
         return fmt::format(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x};x=y\r\n{}\r\n{:x}\r\n{}"
             "\r\n0\r\nX-Trailer: t\r\n\r\n",
             half.size(), half, rest.size(), rest);
       }},
      {"until the connection closes", true,
       [](const std::string& body) {
         return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
       }},
  };
  for (const auto& f : framings) {
    const size_t length = f.text(AnswerBody(1, "0x1")).size();
    std::vector<ScriptedServer::Answer> answers;
    for (size_t cut = 1; cut < length; ++cut) {
      std::string text = f.text(AnswerBody(static_cast<int>(cut), "0x1"));
      answers.push_back({{text.substr(0, cut), text.substr(cut)}, 1ms, f.close});
    }
    ScriptedServer server(answers);
    auto client = MustDial(server.Url());
    for (size_t cut = 1; cut < length; ++cut) {
      auto got = client->Call("eth_blockNumber", {});
      ASSERT_FALSE(got.err) << f.name << ", cut at " << cut << ": " << got.err.Message();
      EXPECT_EQ(got.value(), "0x1") << f.name << ", cut at " << cut;
    }
    EXPECT_EQ(server.Connections(), f.close ? length - 1 : 1) << f.name;
  }
}

// The deadline holds against a peer that keeps the answer coming a byte at
// a time, in the header or in the body.
TEST(HttpClient, DribbledAnswerIsCutAtTheDeadline) {
  struct Case {
    const char* name;
    std::string start;
  } cases[] = {
      {"header", "HTTP/1.1 200 OK\r\nX-Slow: "},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,"},
  };
  for (const auto& c : cases) {
    ScriptedServer::Answer dribble{{c.start}, 5ms, false};
    dribble.pieces.resize(2000, "a");
    ScriptedServer server({dribble});
    auto client = MustDial(server.Url(), Options{.requestTimeout = 300ms});
    auto start = std::chrono::steady_clock::now();
    auto got = client->Call("eth_blockNumber", {});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.err.Message(), "request timed out") << c.name;
    EXPECT_EQ(got.err.Kind(), base::ErrorKind::kTimedOut) << c.name;
    EXPECT_GE(took, 300ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

// A request larger than the socket's send buffer goes out whole, head and
// body in order; a pooled connection the peer closed while it idled carries
// no transaction: the send goes once, on a new connection.
TEST(HttpClient, LargeRequestAndASendAfterTheIdleConnectionClosed) {
  std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(AnswerBody(1, "0x1").size()) +
      "\r\n\r\n";
  ScriptedServer server(
      {{{ok + AnswerBody(1, "0x1")}, 0ms, true}, {{ok + AnswerBody(2, "0x2")}, 0ms, true}});
  auto client = MustDial(server.Url());
  std::string big(8 << 20, 'b');
  auto read = client->Call("eth_call", json::array{big});
  ASSERT_FALSE(read.err) << read.err.Message();
  std::this_thread::sleep_for(50ms);  // the server has closed the kept-alive connection
  auto send = client->Call("eth_sendRawTransaction", json::array{"0x00"});
  ASSERT_FALSE(send.err) << send.err.Message();
  EXPECT_EQ(send.value(), "0x2");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[")" + big + R"("]})";
  EXPECT_TRUE(
      requests[0].ends_with("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_NE(requests[1].find("eth_sendRawTransaction"), std::string::npos);
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(HttpClient, NotificationsNotSupported) {
  auto client = MustDial("http://127.0.0.1:1");
  auto sub = client->Subscribe("eth", json::array{"newHeads"}, [](const json::value&) {});
  EXPECT_EQ(sub.err.Message(), "notifications not supported");
}

TEST(Dial, UnknownScheme) {
  EXPECT_EQ(Client::Dial("localhost:8090").err.Message(),
            "no known transport for URL scheme \"localhost\"");
  EXPECT_EQ(Client::Dial("ftp://node").err.Message(), "no known transport for URL scheme \"ftp\"");
}

TEST(HttpClient, TlsVerifiesTheCertificateAndTheHostName) {
  FakeServer server(testing::Transport::kHttps);
  server.On("eth_chainId", [](const json::array&) { return Reply::Result("0x539"); });

  // The system trust store does not know the self-signed certificate.
  auto untrusted = MustDial(server.LocalhostUrl())->Call("eth_chainId", {});
  EXPECT_NE(untrusted.err.Message().find("certificate verify failed"), std::string::npos)
      << untrusted.err.Message();

  testing::TrustFakeCertificate trust;
  auto trusted = MustDial(server.LocalhostUrl())->Call("eth_chainId", {});
  ASSERT_FALSE(trusted.err) << trusted.err.Message();
  EXPECT_EQ(trusted.value(), "0x539");

  // Trusted, but issued for "localhost", not for "127.0.0.1".
  auto wrongName = MustDial(server.Url())->Call("eth_chainId", {});
  EXPECT_NE(wrongName.err.Message().find("certificate verify failed"), std::string::npos)
      << wrongName.err.Message();
}

}  // namespace
}  // namespace rpc
