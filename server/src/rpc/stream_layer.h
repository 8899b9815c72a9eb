#pragma once

// What every AnyStream layer does the same way: it passes the byte
// operations on to the stream it holds. Included only by transport .cpp
// files: it brings in Asio and Beast.

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <utility>

#include "rpc/any_stream.h"

namespace rpc::net {

// The layers run every operation on their io_context. A type-erased handler's
// own executor (any_completion_executor) cannot be posted to with
// blocking.never in this Asio, which Beast's teardown does; binding the
// stream's executor avoids it and changes nothing, as every handler here
// runs on that single io_context anyway.
template <class Stream, class Handler>
auto BindTo(Stream& stream, Handler handler) {
  return boost::asio::bind_executor(stream.get_executor(), std::move(handler));
}

/// Forwards the byte operations of `Interface` (AnyStream::Layer or an
/// extension of it) to the `Stream` (TcpStream or TlsStream) it holds; how
/// the stream gets connected is the subclass's.
template <class Stream, class Interface = AnyStream::Layer>
class ForwardingLayer : public Interface {
 public:
  template <class... Args>
  explicit ForwardingLayer(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  AnyStream::executor_type Executor() override { return stream_.get_executor(); }
  TcpStream& Tcp() override { return boost::beast::get_lowest_layer(stream_); }
  void ReadSome(std::vector<boost::asio::mutable_buffer> b, AnyStream::IoHandler done) override {
    stream_.async_read_some(b, BindTo(stream_, std::move(done)));
  }
  void WriteSome(std::vector<boost::asio::const_buffer> b, AnyStream::IoHandler done) override {
    stream_.async_write_some(b, BindTo(stream_, std::move(done)));
  }
  void Teardown(boost::beast::role_type role, AnyStream::DoneHandler done) override {
    boost::beast::async_teardown(role, stream_, BindTo(stream_, std::move(done)));
  }
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec) override {
    boost::beast::teardown(role, stream_, ec);
  }

 protected:
  Stream stream_;
};

}  // namespace rpc::net
