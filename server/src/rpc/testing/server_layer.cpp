#include "rpc/testing/server_layer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using net::AnyStream;

template <class Stream, class Handler>
auto BindTo(Stream& stream, Handler handler) {
  return asio::bind_executor(stream.get_executor(), std::move(handler));
}

// What both layers share; `Stream` is net::TcpStream or net::TlsStream.
template <class Stream>
class Layer : public ServerLayer {
 public:
  template <class... Args>
  explicit Layer(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  AnyStream::executor_type Executor() override { return stream_.get_executor(); }
  net::TcpStream& Tcp() override { return beast::get_lowest_layer(stream_); }
  base::Error Connect(asio::io_context&, const Endpoint&, net::Deadline) override {
    return base::Error("a server layer does not connect");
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
  void Handshake(AnyStream::DoneHandler done) override {
    if constexpr (std::is_same_v<Stream, net::TlsStream>) {
      stream_.async_handshake(asio::ssl::stream_base::server, BindTo(stream_, std::move(done)));
    } else {
      asio::post(stream_.get_executor(),
                 [d = std::move(done)]() mutable { std::move(d)(boost::system::error_code()); });
    }
  }

 private:
  Stream stream_;
};

}  // namespace

std::unique_ptr<ServerLayer> NewServerLayer(asio::ip::tcp::socket socket, asio::ssl::context* tls) {
  if (tls) return std::make_unique<Layer<net::TlsStream>>(std::move(socket), *tls);
  return std::make_unique<Layer<net::TcpStream>>(std::move(socket));
}

}  // namespace rpc::testing
