// The fake server's WebSocket transport (plain and TLS).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/testing/message_session.h"
#include "rpc/testing/server_layer.h"

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Serves JSON-RPC messages over sockets accepted on 127.0.0.1. StartWs listens, Accept wraps each
// new socket in a session and then arms itself for the next one, and the session runs the layer's
// handshake, the WebSocket handshake and a read loop that feeds OnMessage. Each pending callback
// holds a shared_ptr to its session, which keeps it alive while an operation is outstanding; the
// server itself tracks it only weakly.
class WsSession : public MessageSession<WsSession> {
 public:
  // layer_ is declared before ws_, so the raw pointer is taken before the unique_ptr is moved
  // away. Swapping the two members would leave it null.
  WsSession(FakeServer::Impl& impl, std::unique_ptr<ServerLayer> layer)
      : MessageSession(impl), layer_(layer.get()), ws_(std::move(layer)) {}

  void Start() {
    layer_->Handshake([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Accept();
    });
  }

  // `message` is the front of the write queue. The buffer only refers to it, so it must stay there
  // until OnWritten pops it.
  void WriteOne(const std::string& message) {
    ws_.text(true);
    ws_.async_write(
        asio::buffer(message),
        [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void Drop() override {
    boost::system::error_code ec;
    ws_.next_layer().Tcp().socket().close(ec);
  }

 private:
  void Accept() {
    ws_.read_message_max(size_t{256} << 20);
    ws_.async_accept([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Read();
    });
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // old one.
      self->buffer_.consume(self->buffer_.size());
      self->OnMessage(text);
      self->Read();
    });
  }

  ServerLayer* layer_;  // owned by ws_
  websocket::stream<net::AnyStream, false> ws_;
  beast::flat_buffer buffer_;
};

void Accept(FakeServer::Impl& impl, std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->async_accept(
      impl.ioc, [&impl, acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        auto session =
            std::make_shared<WsSession>(impl, NewServerLayer(std::move(socket), impl.tls.get()));
        impl.Track(session);
        session->Start();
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
