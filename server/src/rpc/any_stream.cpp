#include "rpc/any_stream.h"

#include "rpc/stream_layer.h"

namespace rpc::net {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;

// Keeps the TLS context the stream is built over: a base of its own, so that
// it is built before the stream and destroyed after it.
struct TlsContextHolder {
  std::shared_ptr<asio::ssl::context> tlsContext;
};

// Either layer; `Stream` is TcpStream or TlsStream.
template <class Stream>
class StreamLayer final : private TlsContextHolder, public ForwardingLayer<Stream> {
 public:
  /// Over plain TCP.
  explicit StreamLayer(asio::io_context& ioc) : ForwardingLayer<Stream>(ioc) {}
  /// Over TLS with `tls`, which the layer keeps while the stream lives.
  StreamLayer(asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls)
      : TlsContextHolder{std::move(tls)}, ForwardingLayer<Stream>(ioc, *tlsContext) {}

  base::Error Connect(asio::io_context& ioc, const Endpoint& ep, Deadline deadline) override {
    return net::Connect(ioc, this->stream_, ep, deadline);
  }
};

}  // namespace

AnyStream::AnyStream(asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls)
    : layer_(tls ? std::unique_ptr<Layer>(
                       std::make_unique<StreamLayer<TlsStream>>(ioc, std::move(tls)))
                 : std::unique_ptr<Layer>(std::make_unique<StreamLayer<TcpStream>>(ioc))) {}

void beast_close_socket(AnyStream& s) {
  boost::system::error_code ec;
  s.Tcp().socket().close(ec);
}

void teardown(beast::role_type role, AnyStream& s, boost::system::error_code& ec) {
  s.layer().Teardown(role, ec);
}

}  // namespace rpc::net
