#pragma once

// Connection set-up shared by the HTTP and WebSocket transports. Included
// only by their .cpp files: it brings in Asio and Beast.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "rpc/endpoint.h"

namespace rpc::net {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Deadline = std::chrono::steady_clock::time_point;

/// A client TLS context that verifies the peer's certificate chain against
/// the system trust store (OpenSSL's default paths, which honour
/// SSL_CERT_FILE and SSL_CERT_DIR).
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext();

/// Resolves the endpoint's host and connects `stream` to one of its
/// addresses before `deadline`. Runs `ioc`, which must have no other work
/// and be run by no other thread.
base::Error Connect(boost::asio::io_context& ioc, TcpStream& stream, const Endpoint& ep,
                    Deadline deadline);

/// Connects, then performs the TLS handshake with server name indication
/// and verification of the certificate's host name against the endpoint's.
base::Error Connect(boost::asio::io_context& ioc, TlsStream& stream, const Endpoint& ep,
                    Deadline deadline);

/// The text of an error when a request ran out of time (also what Connect
/// returns when the deadline passes).
inline constexpr std::string_view kTimedOut = "request timed out";
/// That error, of the kind kTimedOut.
inline base::Error TimedOut() {
  return base::Error(base::ErrorKind::kTimedOut, std::string(kTimedOut));
}

/// True for the error codes of a passed deadline.
bool IsTimeout(const boost::system::error_code& ec);

}  // namespace rpc::net
