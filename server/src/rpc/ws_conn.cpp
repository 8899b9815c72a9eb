/*
 * Dials a WebSocket endpoint and carries JSON messages over it, on plain TCP or TLS. DialWebSocket
 * makes a TLS context if the endpoint needs one, and Open then connects and shakes hands on the
 * calling thread, running ioc_ itself. Once reading starts, each message is parsed and delivered
 * before the next read is issued; a read or parse error goes to Fail and ends the loop.
 */
#include "rpc/ws_conn.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/any_stream.h"
#include "rpc/asio_message_conn.h"
#include "rpc/jsonrpc.h"

namespace rpc {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A silent connection is pinged after half this time and given up after it.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// Compression (permessage-deflate) is not offered: it is not worth its
// compile cost to us.
class WsConn final : public AsioMessageConn {
 public:
  // `tls` is null for plain ws.
  WsConn(const Options& options, std::shared_ptr<asio::ssl::context> tls)
      : ws_(ioc_, std::move(tls)), maxAnswerMemory_(options.maxAnswerMemory) {
    ws_.read_message_max(options.maxMessageBytes);
    buffer_.reserve(64 * 1024);
  }

  // Connects and shakes hands on the calling thread, before Start.
  base::Error Open(const Endpoint& ep, net::Deadline deadline) {
    if (auto err = ws_.next_layer().layer().Connect(ioc_, ep, deadline)) return err;
    std::string authorization = ep.authorization;
    // The stream stores this decorator and applies it to the handshake request, so it captures its
    // own copy of the authorization text and not a reference to a local.
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
    }));
    boost::system::error_code ec;
    // The deadline is a point in time shared with Connect: if 3 of 10 seconds went into
    // connecting, 7 remain for the handshake.
    ws_.next_layer().Tcp().expires_at(deadline);
    ws_.async_handshake(ep.hostHeader, ep.target, [&](boost::system::error_code e) { ec = e; });
    // Returns once the handshake has completed and no work is left. That leaves the context
    // stopped, so without restart() a later run would return at once.
    ioc_.run();
    ioc_.restart();
    if (net::IsTimeout(ec)) return net::TimedOut();
    if (ec) return base::Errorf("WebSocket handshake: {}", ec.message());
    // The handshake deadline must not cut off the open connection later; the WebSocket idle
    // timeout set below takes over.
    ws_.next_layer().Tcp().expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = kIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.text(true);
    return {};
  }

 private:
  void StartReading() override {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      if (ec) return Fail(base::Errorf("connection lost: {}", ec.message()));
      auto message = ParseJson(beast::buffers_to_string(buffer_.data()), maxAnswerMemory_);
      // Parsing worked on a copy of the text, so the buffer can be emptied here for the next
      // message.
      buffer_.consume(buffer_.size());
      if (message.err) return Fail(base::Errorf("invalid JSON message: {}", message.err));
      Deliver(std::move(message.value()));
      // Handling the message may have failed the connection, in which case no new read is started.
      if (!Failed()) StartReading();
    });
  }

  void WriteOne(const std::string& message) override {
    ws_.async_write(asio::buffer(message),
                    [this](boost::system::error_code ec, size_t) { OnWritten(ec); });
  }

  void CloseTransport() override {
    boost::system::error_code ec;
    ws_.next_layer().Tcp().socket().close(ec);
  }

  websocket::stream<net::AnyStream, false> ws_;
  beast::flat_buffer buffer_;
  const size_t maxAnswerMemory_;
};

}  // namespace

base::Result<std::shared_ptr<IMessageConn>> DialWebSocket(const Endpoint& ep,
                                                          const Options& options) {
  std::shared_ptr<asio::ssl::context> tls;
  if (ep.tls) {
    auto ctx = net::NewTlsContext();
    if (ctx.err) return ctx.err;
    tls = std::move(ctx.value());
  }
  auto conn = std::make_shared<WsConn>(options, std::move(tls));
  if (auto err = conn->Open(ep, std::chrono::steady_clock::now() + options.requestTimeout)) {
    return base::Errorf("dial {}: {}", ep.display, err);
  }
  return std::shared_ptr<IMessageConn>(std::move(conn));
}

}  // namespace rpc
