/*
 * Brings a stream to a connected state, over plain TCP or TLS, by running asynchronous steps to
 * their end on the calling thread. The TLS overload of Connect first runs the TCP one on the
 * stream's lowest layer, then adds the handshake. Both work to one absolute deadline, so time
 * spent on an early step is taken from the later ones. Handlers leave their error code in a local,
 * which is read once the io_context has run out of work.
 */
#include "rpc/net_connect.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace rpc::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The first code comes from Beast's stream timer, the second from the system, so a connect that
// the kernel gives up on counts as a time-out too.
bool IsTimeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

base::Result<std::shared_ptr<asio::ssl::context>> NewTlsContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return base::Errorf("TLS trust store: {}", ec.message());
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return base::Errorf("TLS verify mode: {}", ec.message());
  return ctx;
}

base::Error Connect(asio::io_context& ioc, TcpStream& stream, const Endpoint& ep,
                    Deadline deadline) {
  // Name resolution runs outside the stream, so it gets a timer of its own,
  // and an io_context of its own: Asio resolves on a helper thread that
  // lives as long as the resolver's io_context, and the connection's lives
  // as long as the connection.
  asio::io_context resolving(1);
  tcp::resolver resolver(resolving);
  asio::steady_timer timer(resolving);
  boost::system::error_code ec;
  bool timedOut = false;
  tcp::resolver::results_type addresses;
  timer.expires_at(deadline);
  // The timer and the lookup cancel each other, so run() can end once both handlers have been
  // called. A cancelled wait arrives with an error set, hence the test of e.
  timer.async_wait([&](boost::system::error_code e) {
    if (!e) {
      timedOut = true;
      resolver.cancel();
    }
  });
  resolver.async_resolve(ep.host, ep.port,
                         [&](boost::system::error_code e, tcp::resolver::results_type r) {
                           ec = e;
                           addresses = std::move(r);
                           timer.cancel();
                         });
  resolving.run();
  // Tested before ec, which after a cancelled lookup would only tell of an aborted operation.
  if (timedOut) return TimedOut();
  if (ec) return base::Errorf("resolve {}: {}", ep.host, ec.message());

  stream.expires_at(deadline);
  stream.async_connect(addresses,
                       [&](boost::system::error_code e, const tcp::endpoint&) { ec = e; });
  ioc.run();
  // run() leaves the context stopped; without this, the next run() would return at once with its
  // work undone.
  ioc.restart();
  if (IsTimeout(ec)) return TimedOut();
  if (ec) return base::Errorf("dial tcp {}:{}: {}", ep.host, ep.port, ec.message());
  stream.socket().set_option(tcp::no_delay(true), ec);
  return {};
}

base::Error Connect(asio::io_context& ioc, TlsStream& stream, const Endpoint& ep,
                    Deadline deadline) {
  if (auto err = Connect(ioc, beast::get_lowest_layer(stream), ep, deadline)) return err;
  boost::system::error_code ec;
  asio::ip::make_address(ep.host, ec);
  bool isName = static_cast<bool>(ec);
  // Server name indication carries host names only, never address literals.
  if (isName && !SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str())) {
    return base::Errorf("TLS {}: cannot set the server name", ep.host);
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(ep.host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  stream.async_handshake(asio::ssl::stream_base::client,
                         [&](boost::system::error_code e) { ec = e; });
  ioc.run();
  ioc.restart();
  if (IsTimeout(ec)) return TimedOut();
  if (ec) return base::Errorf("TLS handshake with {}: {}", ep.host, ec.message());
  return {};
}

}  // namespace rpc::net
