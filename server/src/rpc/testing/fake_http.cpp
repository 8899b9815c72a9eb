// The fake server's HTTP and HTTPS transport: one request at a time per
// connection, kept alive as the client asks.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>
#include <sstream>

#include "rpc/testing/fake_server_impl.h"

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxRequestBytes = size_t{256} << 20;

template <class Stream>
class HttpSession : public ServerConn, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(FakeServer::Impl& impl, Args&&... args)
      : impl_(impl), stream_(std::forward<Args>(args)...), timer_(impl.ioc) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::system::error_code ec) {
                                if (!ec) self->Read();
                              });
    }
  }

  void Push(std::string) override {}
  void Drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBytes);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    auto& req = parser_->get();
    std::ostringstream head;
    head << req.base();
    boost::json::value id;
    Reply reply = impl_.Handle(req.body(), head.str(), &id);
    if (reply.never) {
      impl_.Keep(this->shared_from_this());
      return;
    }
    bool keepAlive = req.keep_alive();
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = this->shared_from_this(), reply = std::move(reply), id,
                         keepAlive](boost::system::error_code ec) {
        if (!ec) self->Write(reply, id, keepAlive);
      });
      return;
    }
    Write(reply, id, keepAlive);
  }

  void Write(const Reply& reply, const boost::json::value& id, bool keepAlive) {
    res_ = {};
    res_.version(11);
    res_.result(reply.status);
    res_.set(http::field::content_type, reply.status == 200 ? "application/json" : "text/plain");
    res_.keep_alive(keepAlive);
    res_.body() = reply.Text(id);
    res_.prepare_payload();
    http::async_write(
        stream_, res_,
        [self = this->shared_from_this(), keepAlive](boost::system::error_code ec, size_t) {
          if (ec) return;
          if (keepAlive) {
            self->Read();
          } else {
            self->Drop();
          }
        });
  }

  FakeServer::Impl& impl_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

void Accept(FakeServer::Impl& impl, std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->async_accept(
      impl.ioc, [&impl, acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        if (impl.tls) {
          using S = beast::ssl_stream<beast::tcp_stream>;
          auto s = std::make_shared<HttpSession<S>>(impl, std::move(socket), *impl.tls);
          impl.Track(s);
          s->Start();
        } else {
          auto s = std::make_shared<HttpSession<beast::tcp_stream>>(impl, std::move(socket));
          impl.Track(s);
          s->Start();
        }
        Accept(impl, acceptor);
      });
}

}  // namespace

void StartHttp(FakeServer::Impl& impl) {
  auto acceptor = std::make_shared<tcp::acceptor>(
      impl.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl.port = acceptor->local_endpoint().port();
  Accept(impl, std::move(acceptor));
}

}  // namespace rpc::testing
