// The fake server's HTTP and HTTPS transport: one request at a time per
// connection, kept alive as the client asks.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>

#include "rpc/testing/fake_server_impl.h"
#include "rpc/testing/server_layer.h"

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxRequestBytes = size_t{256} << 20;

// The handler of each pending operation holds a shared pointer to the session. Once nothing is
// pending the session is destroyed, which closes its socket.
class HttpSession : public ServerConn, public std::enable_shared_from_this<HttpSession> {
 public:
  // layer.get() has to be read before the pointer moves into stream_. Members are initialised in
  // the order of declaration, so layer_ must stay declared ahead of stream_.
  HttpSession(FakeServer::Impl& impl, std::unique_ptr<ServerLayer> layer)
      : impl_(impl), layer_(layer.get()), stream_(std::move(layer)), timer_(impl.ioc) {}

  void Start() {
    layer_->Handshake([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Read();
    });
  }

  // A plain HTTP client gets messages only as answers to its requests, so there is nothing to
  // push.
  void Push(std::string) override {}
  void Drop() override {
    boost::system::error_code ec;
    stream_.Tcp().socket().close(ec);
  }

 private:
  void Read() {
    // A parser serves a single message, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    // Beast would otherwise stop at its default request limit of 1 MB.
    parser_->body_limit(kMaxRequestBytes);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    auto& req = parser_->get();
    std::ostringstream head;
    head << req.base();
    boost::json::value id;
    Reply reply = impl_.Handle(req.body(), head.str(), &id);
    if (reply.close) return Drop();
    // No read or write follows here, so nothing else would own the session and the socket would
    // close. Keep holds it, and the client waits on an open connection.
    if (hung || reply.never) {
      impl_.Keep(shared_from_this());
      return;
    }
    bool keepAlive = req.keep_alive();
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this(), reply = std::move(reply), id,
                         keepAlive](boost::system::error_code ec) {
        if (!ec) self->Write(reply, id, keepAlive);
      });
      return;
    }
    Write(reply, id, keepAlive);
  }

  // A write's completion: the next request on a kept-alive connection, else
  // the end of it.
  auto AfterWrite(bool keepAlive) {
    return [self = shared_from_this(), keepAlive](boost::system::error_code ec, size_t) {
      if (ec) return;
      if (keepAlive) {
        self->Read();
      } else {
        self->Drop();
      }
    };
  }

  void Write(const Reply& reply, const boost::json::value& id, bool keepAlive) {
    // res_ is a member because async_write needs it until completion; the reset drops the fields
    // of the previous answer.
    res_ = {};
    res_.version(11);
    res_.result(reply.status);
    res_.set(http::field::content_type, reply.status == 200 ? "application/json" : "text/plain");
    res_.keep_alive(keepAlive);
    res_.body() = reply.Text(id);
    // Sets Content-Length from the body, so it has to follow the assignment above.
    res_.prepare_payload();
    if (!reply.then.empty()) return WriteWithExtras(reply, keepAlive);
    http::async_write(stream_, res_, AfterWrite(keepAlive));
  }

  // The answer and, in the same write, one more "200 OK" response for each
  // follow-up message: a peer that sends one answer too many.
  void WriteWithExtras(const Reply& reply, bool keepAlive) {
    std::ostringstream all;
    all << res_;
    for (const auto& m : reply.then) {
      http::response<http::string_body> extra{http::status::ok, 11};
      extra.set(http::field::content_type, "application/json");
      extra.keep_alive(true);
      extra.body() = m;
      extra.prepare_payload();
      all << extra;
    }
    // One Then() message makes raw_ hold two full responses. As a member it outlasts the
    // asynchronous write.
    raw_ = all.str();
    asio::async_write(stream_, asio::buffer(raw_), AfterWrite(keepAlive));
  }

  FakeServer::Impl& impl_;
  ServerLayer* layer_;  // owned by stream_
  net::AnyStream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::string raw_;
};

// Accepts one connection and then calls itself again from the handler, which also keeps the
// acceptor alive. An error ends the chain.
void Accept(FakeServer::Impl& impl, std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->async_accept(
      impl.ioc, [&impl, acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        auto session =
            std::make_shared<HttpSession>(impl, NewServerLayer(std::move(socket), impl.tls.get()));
        impl.Track(session);
        session->Start();
        Accept(impl, acceptor);
      });
}

}  // namespace

void StartHttp(FakeServer::Impl& impl) {
  auto acceptor = std::make_shared<tcp::acceptor>(
      impl.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system choose a free port, so the real number is known only after the bind.
  impl.port = acceptor->local_endpoint().port();
  Accept(impl, std::move(acceptor));
}

}  // namespace rpc::testing
