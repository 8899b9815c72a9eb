#include "rpc/any_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace rpc::net {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;

// The layers run every operation on their io_context. A type-erased handler's
// own executor (any_completion_executor) cannot be posted to with
// blocking.never in this Asio, which Beast's teardown does; binding the
// stream's executor avoids it and changes nothing, as every handler here
// runs on that single io_context anyway.
template <class Stream, class Handler>
auto BindTo(Stream& stream, Handler handler) {
  return asio::bind_executor(stream.get_executor(), std::move(handler));
}

// Either layer; `Stream` is TcpStream or TlsStream.
template <class Stream>
class StreamLayer final : public AnyStream::Layer {
 public:
  /// Over plain TCP.
  explicit StreamLayer(asio::io_context& ioc) : stream_(ioc) {}
  /// Over TLS with `tls`, which the layer keeps while the stream lives.
  StreamLayer(asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), stream_(ioc, *tls_) {}

  AnyStream::executor_type Executor() override { return stream_.get_executor(); }
  TcpStream& Tcp() override { return beast::get_lowest_layer(stream_); }
  base::Error Connect(asio::io_context& ioc, const Endpoint& ep, Deadline deadline) override {
    return net::Connect(ioc, stream_, ep, deadline);
  }
  void ReadSome(std::vector<asio::mutable_buffer> b, AnyStream::IoHandler done) override {
    stream_.async_read_some(b, BindTo(stream_, std::move(done)));
  }
  void WriteSome(std::vector<asio::const_buffer> b, AnyStream::IoHandler done) override {
    stream_.async_write_some(b, BindTo(stream_, std::move(done)));
  }
  void Teardown(beast::role_type role, AnyStream::DoneHandler done) override {
    beast::async_teardown(role, stream_, BindTo(stream_, std::move(done)));
  }
  void Teardown(beast::role_type role, boost::system::error_code& ec) override {
    beast::teardown(role, stream_, ec);
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream; none over TCP
  Stream stream_;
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
