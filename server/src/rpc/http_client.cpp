#include "rpc/http_client.h"

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <vector>

#include "base/quote.h"
#include "rpc/any_stream.h"
#include "rpc/jsonrpc.h"
#include "rpc/node_text.h"
#include "rpc/plain_exchange.h"

namespace rpc {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Idle connections kept for reuse, and how long one may idle. A peer or a
// load balancer may drop an idle connection without telling us; a short
// idle life keeps such a connection from eating a request's time budget.
constexpr size_t kMaxIdle = 64;
constexpr auto kMaxIdleTime = std::chrono::seconds(30);
// Header bytes accepted in a response.
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
// One connection to the node with the io_context it is set up on (and, for
// TLS, runs on); used by one request at a time.
struct Conn {
  asio::io_context ioc{1};
  net::AnyStream stream;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;

  explicit Conn(std::shared_ptr<asio::ssl::context> tls) : stream(ioc, std::move(tls)) {
    // Reads fill what the buffer has room for: without room, a large answer
    // arrives in many small reads, each re-arming the deadline timer.
    buffer.reserve(net::kReadChunk);
  }

  int NativeHandle() { return stream.Tcp().socket().native_handle(); }
};

// True when an idle connection can carry another request: the peer has not
// closed it (nor sent anything unasked, which we could not pair with a
// request).
bool StillUsable(Conn& c) {
  if (Clock::now() - c.idleSince > kMaxIdleTime) return false;
  pollfd p{c.NativeHandle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  std::string body;
  // The connection, when it may carry another request: the peer keeps it
  // alive and sent nothing beyond this answer.
  std::unique_ptr<Conn> reusable;
};

// Methods that only read the node's state: one that failed on a pooled
// connection before any byte of its answer came may go again on a new one.
// Anything else (above all "eth_sendRawTransaction", which the node may have
// taken before the connection broke) is never sent twice.
bool IsIdempotentRead(std::string_view method) {
  static constexpr std::string_view kReads[] = {
      "eth_blockNumber",
      "eth_call",
      "eth_chainId",
      "eth_estimateGas",
      "eth_gasPrice",
      "eth_getBalance",
      "eth_getBlockByHash",
      "eth_getBlockByNumber",
      "eth_getCode",
      "eth_getLogs",
      "eth_getStorageAt",
      "eth_getTransactionByHash",
      "eth_getTransactionCount",
      "eth_getTransactionReceipt",
      "net_version",
      "web3_clientVersion",
  };
  for (std::string_view m : kReads) {
    if (m == method) return true;
  }
  return false;
}

class HttpClient final : public Client {
 public:
  HttpClient(Endpoint ep, Options options, std::shared_ptr<asio::ssl::context> tls)
      : ep_(std::move(ep)), options_(options), tls_(std::move(tls)), headStart_(HeadStart(ep_)) {}

  base::Result<boost::json::value> Call(std::string_view method,
                                        boost::json::array params) override {
    uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    std::string body = EncodeRequest(id, method, params);
    auto answer =
        Post(std::move(body), Clock::now() + options_.requestTimeout, IsIdempotentRead(method));
    if (answer.err) return answer.err;
    HttpAnswer& a = answer.value();
    if (a.status < 200 || a.status >= 300) {
      if (a.reusable) PutIdle(std::move(a.reusable));
      return StatusError(a);
    }
    bool ours = false;
    auto outcome = HttpResponseOutcome(id, a.body, options_.maxAnswerMemory, &ours);
    // An answer to another request means the connection is out of step with
    // us: whatever it carries next would answer the wrong call.
    if (ours && a.reusable) PutIdle(std::move(a.reusable));
    return outcome;
  }

  std::vector<base::Result<boost::json::value>> CallBatch(
      std::vector<BatchRequest> requests) override {
    if (requests.size() == 1) {
      std::vector<base::Result<boost::json::value>> one;
      one.push_back(Call(requests[0].method, std::move(requests[0].params)));
      return one;
    }
    if (requests.empty() || batchRefused_.load(std::memory_order_relaxed)) {
      return Client::CallBatch(std::move(requests));
    }
    const size_t n = requests.size();
    const uint64_t firstId = nextId_.fetch_add(n, std::memory_order_relaxed);
    bool reads = true;
    for (const auto& r : requests) reads = reads && IsIdempotentRead(r.method);
    auto answer =
        Post(EncodeBatch(firstId, requests), Clock::now() + options_.requestTimeout, reads);
    auto failAll = [n](const base::Error& err) {
      return std::vector<base::Result<boost::json::value>>(n, err);
    };
    if (answer.err) return failAll(answer.err);
    HttpAnswer& a = answer.value();
    if (a.status < 200 || a.status >= 300) {
      if (a.reusable) PutIdle(std::move(a.reusable));
      // 408 and 429 (too slow, too many requests) say nothing about
      // batches; any other 4xx is a proxy or service that takes none.
      if (a.status < 400 || a.status >= 500 || a.status == 408 || a.status == 429) {
        return failAll(StatusError(a));
      }
      return Unbatched(std::move(requests), reads);
    }
    auto parsed = ParseJson(a.body, options_.maxAnswerMemory);
    if (parsed.err) return failAll(base::Errorf("invalid JSON-RPC response: {}", parsed.err));
    BatchVerdict verdict = BatchVerdict::kInvalid;
    auto outcomes = BatchOutcome(firstId, n, std::move(parsed.value()), &verdict);
    // An answer that matched the batch (or refused it) leaves the
    // connection in step; any other may answer someone else's request, and
    // the connection is not used again.
    if (verdict != BatchVerdict::kInvalid && a.reusable) PutIdle(std::move(a.reusable));
    if (verdict == BatchVerdict::kRefused) return Unbatched(std::move(requests), reads);
    return outcomes;
  }

  base::Result<std::shared_ptr<Subscription>> Subscribe(std::string_view, boost::json::array,
                                                        NotificationFn, StreamErrorFn) override {
    return base::Error("notifications not supported");
  }

 private:
  // A node that refused a batch is asked with single calls. It is marked as
  // one that takes no batches once one of them got an answer: a refusal
  // that the single calls share (a wrong path, a wrong password) is no
  // verdict on batches. A batch with anything but reads in it is not sent
  // again: a node that answered it oddly may have acted on part of it.
  std::vector<base::Result<boost::json::value>> Unbatched(std::vector<BatchRequest> requests,
                                                          bool reads) {
    if (!reads) {
      return std::vector<base::Result<boost::json::value>>(
          requests.size(), base::Error("the node refused a JSON-RPC batch"));
    }
    auto outcomes = Client::CallBatch(std::move(requests));
    for (const auto& o : outcomes) {
      if (o.ok() || o.err.IsAnswer()) {
        batchRefused_.store(true, std::memory_order_relaxed);
        break;
      }
    }
    return outcomes;
  }

  // An HTTP status other than 2xx as the error text of a request.
  static base::Error StatusError(const HttpAnswer& a) {
    std::string status = std::to_string(a.status);
    std::string reason = a.reason.empty()
                             ? std::string(http::obsolete_reason(http::int_to_status(a.status)))
                             : NodeText(a.reason, 64);
    if (!reason.empty() && reason != "<unknown-status>") status += " " + reason;
    if (a.body.empty()) return base::Error(status);
    return base::Errorf("{}: {}", status, NodeText(a.body));
  }

  // The request's header up to the value of its Content-Length, the same
  // for every request of this client.
  static std::string HeadStart(const Endpoint& ep) {
    std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json\r\n",
        ep.target, ep.hostHeader);
    if (!ep.authorization.empty()) head += fmt::format("Authorization: {}\r\n", ep.authorization);
    return head + "Content-Length: ";
  }

  // One request on a pooled connection, or on a new one. A pooled
  // connection that turns out dead before any byte of the answer (the node
  // restarted, or dropped it while idle) is replaced by a new one once, for
  // reads only.
  base::Result<HttpAnswer> Post(std::string body, Clock::time_point deadline, bool mayRetry) {
    std::string head = fmt::format("{}{}\r\n\r\n", headStart_, body.size());

    std::unique_ptr<Conn> conn = TakeIdle();
    if (conn) {
      bool answered = false;
      auto answer = Exchange(std::move(conn), head, body, deadline, &answered);
      if (!answer.err || answered || !mayRetry || answer.err.Is(base::ErrorKind::kTimedOut)) {
        return answer;
      }
    }
    conn = std::make_unique<Conn>(tls_);
    base::Error err = conn->stream.layer().Connect(conn->ioc, ep_, deadline);
    if (err) return err.Is(base::ErrorKind::kTimedOut) ? err : Failed(err.Message());
    if (!tls_) {
      // Plain TCP is written and read by hand, without the io_context.
      boost::system::error_code ec;
      conn->stream.Tcp().socket().native_non_blocking(true, ec);
      if (ec) return Failed(fmt::format("dial tcp {}:{}: {}", ep_.host, ep_.port, ec.message()));
    }
    bool answered = false;
    return Exchange(std::move(conn), head, body, deadline, &answered);
  }

  // Writes the request and reads its answer: over plain TCP straight on the
  // socket, over TLS through Asio. `*answered` tells whether any byte of an
  // answer arrived.
  base::Result<HttpAnswer> Exchange(std::unique_ptr<Conn> conn, std::string_view head,
                                    std::string_view body, Clock::time_point deadline,
                                    bool* answered) {
    net::ResponseParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(options_.maxMessageBytes);
    parser.eager(true);
    boost::system::error_code ec;
    const char* stage = "write";
    if (!tls_) {
      ec = net::SendAll(conn->NativeHandle(), head, body, deadline);
      if (!ec) {
        stage = "read";
        ec = net::ReadResponse(conn->NativeHandle(), conn->buffer, parser, deadline);
      }
    } else {
      conn->stream.Tcp().expires_at(deadline);
      std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
      asio::async_write(conn->stream, request, [&](boost::system::error_code e, size_t) {
        ec = e;
        if (e) return;
        stage = "read";
        http::async_read(conn->stream, conn->buffer, parser,
                         [&](boost::system::error_code e2, size_t) { ec = e2; });
      });
      conn->ioc.run();
      conn->ioc.restart();
    }
    *answered = parser.got_some();
    if (ec) {
      if (net::IsTimeout(ec)) return net::TimedOut();
      if (ec == http::error::body_limit) {
        return Failed(fmt::format("response body larger than {} bytes", options_.maxMessageBytes));
      }
      return Failed(fmt::format("{}: {}", stage, ec.message()));
    }
    auto& res = parser.get();
    HttpAnswer answer{res.result_int(), std::string(res.reason()), std::move(res.body()), nullptr};
    // Bytes already read past this answer belong to no request of ours.
    if (res.keep_alive() && conn->buffer.size() == 0) answer.reusable = std::move(conn);
    return answer;
  }

  base::Error Failed(const std::string& what) const {
    return base::Errorf("Post {}: {}", base::Quote(ep_.display), what);
  }

  std::unique_ptr<Conn> TakeIdle() {
    std::lock_guard lock(idleMu_);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (StillUsable(*c)) return c;
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Conn> c) {
    c->idleSince = Clock::now();
    std::lock_guard lock(idleMu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  const Endpoint ep_;
  const Options options_;
  const std::shared_ptr<asio::ssl::context> tls_;
  const std::string headStart_;
  std::atomic<uint64_t> nextId_{1};
  std::atomic<bool> batchRefused_{false};
  std::mutex idleMu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace

base::Result<std::shared_ptr<Client>> NewHttpClient(const Endpoint& ep, const Options& options) {
  std::shared_ptr<asio::ssl::context> tls;
  if (ep.tls) {
    auto ctx = net::NewTlsContext();
    if (ctx.err) return ctx.err;
    tls = std::move(ctx.value());
  }
  return std::shared_ptr<Client>(std::make_shared<HttpClient>(ep, options, std::move(tls)));
}

}  // namespace rpc
