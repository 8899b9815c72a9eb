/*
 * Gives the server's end of a connection one type over both plain TCP and TLS. NewServerLayer
 * chooses the stream by whether `tls` is null, and Handshake then either runs the TLS handshake as
 * server or just reports success, so the session code follows the same path for both.
 */
#include "rpc/testing/server_layer.h"

#include <boost/asio/post.hpp>

#include "rpc/stream_layer.h"

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
using net::AnyStream;

// Either layer; `Stream` is net::TcpStream or net::TlsStream.
template <class Stream>
class Layer final : public net::ForwardingLayer<Stream, ServerLayer> {
 public:
  using net::ForwardingLayer<Stream, ServerLayer>::ForwardingLayer;

  base::Error Connect(asio::io_context&, const Endpoint&, net::Deadline) override {
    return base::Error("a server layer does not connect");
  }
  void Handshake(AnyStream::DoneHandler done) override {
    if constexpr (std::is_same_v<Stream, net::TlsStream>) {
      this->stream_.async_handshake(asio::ssl::stream_base::server,
                                    net::BindTo(this->stream_, std::move(done)));
    } else {
      // Posted, not called directly, so that `done` runs after Handshake has returned, as it does
      // with TLS.
      asio::post(this->stream_.get_executor(),
                 [d = std::move(done)]() mutable { std::move(d)(boost::system::error_code()); });
    }
  }
};

}  // namespace

std::unique_ptr<ServerLayer> NewServerLayer(asio::ip::tcp::socket socket, asio::ssl::context* tls) {
  if (tls) return std::make_unique<Layer<net::TlsStream>>(std::move(socket), *tls);
  return std::make_unique<Layer<net::TcpStream>>(std::move(socket));
}

}  // namespace rpc::testing
