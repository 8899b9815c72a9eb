#pragma once

// The fake server's side of a connection, over TCP or TLS, as the layer of
// an AnyStream: Beast's server code is compiled once over it.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "rpc/any_stream.h"

namespace rpc::testing {

class ServerLayer : public net::AnyStream::Layer {
 public:
  /// The TLS handshake as server; over TCP, completes at once.
  virtual void Handshake(net::AnyStream::DoneHandler done) = 0;
};

/// A layer over an accepted socket: TLS with `tls`, else plain TCP.
std::unique_ptr<ServerLayer> NewServerLayer(boost::asio::ip::tcp::socket socket,
                                            boost::asio::ssl::context* tls);

}  // namespace rpc::testing
