#pragma once

// A byte stream over TCP or over TLS whose type does not tell which, so that
// Beast's HTTP and WebSocket code is compiled once over it instead of once
// per layer. Included only by transport .cpp files: it brings in Asio.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <vector>

#include "rpc/net_connect.h"

namespace rpc::net {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  /// The layer below: TCP, or TLS over TCP.
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual executor_type Executor() = 0;
    /// The TCP stream at the bottom: deadlines, closing.
    virtual TcpStream& Tcp() = 0;
    /// Connects (and shakes hands for TLS) before the deadline; runs `ioc`.
    virtual base::Error Connect(boost::asio::io_context& ioc, const Endpoint& ep,
                                Deadline deadline) = 0;
    virtual void ReadSome(std::vector<boost::asio::mutable_buffer> buffers, IoHandler done) = 0;
    virtual void WriteSome(std::vector<boost::asio::const_buffer> buffers, IoHandler done) = 0;
    virtual void Teardown(boost::beast::role_type role, DoneHandler done) = 0;
    virtual void Teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
  };

  /// A stream on `ioc`: over TLS with `tls`, else over plain TCP.
  AnyStream(boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> tls);
  /// A stream over a layer of the caller's.
  explicit AnyStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

  executor_type get_executor() { return layer_->Executor(); }
  TcpStream& Tcp() { return layer_->Tcp(); }
  Layer& layer() { return *layer_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Layer* layer, std::vector<boost::asio::mutable_buffer> b) {
          layer->ReadSome(std::move(b), std::move(handler));
        },
        token, layer_.get(),
        std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                 boost::asio::buffer_sequence_end(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Layer* layer, std::vector<boost::asio::const_buffer> b) {
          layer->WriteSome(std::move(b), std::move(handler));
        },
        token, layer_.get(),
        std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                               boost::asio::buffer_sequence_end(buffers)));
  }

 private:
  std::unique_ptr<Layer> layer_;
};

// Beast's customisation points, found by argument-dependent lookup.
void beast_close_socket(AnyStream& s);
void teardown(boost::beast::role_type role, AnyStream& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
  s.layer().Teardown(role, AnyStream::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace rpc::net
