// The fake server's WebSocket transport (plain and TLS).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "rpc/testing/message_session.h"

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <class Next>
class WsSession : public MessageSession<WsSession<Next>> {
  using Base = MessageSession<WsSession<Next>>;

 public:
  template <class... Args>
  WsSession(FakeServer::Impl& impl, Args&&... args)
      : Base(impl), ws_(std::forward<Args>(args)...) {}

  void Start() {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      Accept();
    } else {
      ws_.next_layer().async_handshake(
          asio::ssl::stream_base::server,
          [self = this->shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->Accept();
          });
    }
  }

  void WriteOne(const std::string& message) {
    ws_.text(true);
    ws_.async_write(asio::buffer(message),
                    [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                      self->OnWritten(ec);
                    });
  }

  void Drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Accept() {
    ws_.read_message_max(size_t{256} << 20);
    ws_.async_accept([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Read();
    });
  }

  void Read() {
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                     if (ec) return;
                     std::string text = beast::buffers_to_string(self->buffer_.data());
                     self->buffer_.consume(self->buffer_.size());
                     self->OnMessage(text);
                     self->Read();
                   });
  }

  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

void Accept(FakeServer::Impl& impl, std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->async_accept(
      impl.ioc, [&impl, acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        if (impl.tls) {
          auto s = std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(
              impl, std::move(socket), *impl.tls);
          impl.Track(s);
          s->Start();
        } else {
          auto s = std::make_shared<WsSession<beast::tcp_stream>>(impl, std::move(socket));
          impl.Track(s);
          s->Start();
        }
        Accept(impl, acceptor);
      });
}

}  // namespace

void StartWs(FakeServer::Impl& impl) {
  auto acceptor = std::make_shared<tcp::acceptor>(
      impl.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl.port = acceptor->local_endpoint().port();
  Accept(impl, std::move(acceptor));
}

}  // namespace rpc::testing
