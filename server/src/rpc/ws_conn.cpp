#include "rpc/ws_conn.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/asio_message_conn.h"
#include "rpc/jsonrpc.h"
#include "rpc/net_connect.h"

namespace rpc {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A silent connection is pinged after half this time and given up after it.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

template <class Next>
class WsConn final : public AsioMessageConn {
 public:
  // `tls` is null for plain ws.
  WsConn(size_t maxMessageBytes, std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), ws_(MakeStream(ioc_, tls_.get())) {
    ws_.read_message_max(maxMessageBytes);
  }

  // Connects and shakes hands on the calling thread, before Start.
  base::Error Open(const Endpoint& ep, net::Deadline deadline) {
    if (auto err = net::Connect(ioc_, ws_.next_layer(), ep, deadline)) return err;
    std::string authorization = ep.authorization;
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
    }));
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).expires_at(deadline);
    ws_.async_handshake(ep.hostHeader, ep.target, [&](boost::system::error_code e) { ec = e; });
    ioc_.run();
    ioc_.restart();
    if (net::IsTimeout(ec)) return base::Error(std::string(net::kTimedOut));
    if (ec) return base::Errorf("WebSocket handshake: {}", ec.message());
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = kIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.text(true);
    return {};
  }

 private:
  static websocket::stream<Next> MakeStream(asio::io_context& ioc, asio::ssl::context* tls) {
    if constexpr (std::is_same_v<Next, net::TlsStream>) {
      return websocket::stream<Next>(ioc, *tls);
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  void StartReading() override {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      if (ec) return Fail(base::Errorf("connection lost: {}", ec.message()));
      auto message = ParseJson(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      if (message.err) return Fail(base::Errorf("invalid JSON message: {}", message.err));
      Deliver(std::move(message.value));
      if (!Failed()) StartReading();
    });
  }

  void WriteOne(const std::string& message) override {
    ws_.async_write(asio::buffer(message),
                    [this](boost::system::error_code ec, size_t) { OnWritten(ec); });
  }

  void CloseTransport() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

template <class Next>
base::Result<std::shared_ptr<IMessageConn>> Open(const Endpoint& ep, const Options& options,
                                                 std::shared_ptr<asio::ssl::context> tls) {
  auto conn = std::make_shared<WsConn<Next>>(options.maxMessageBytes, std::move(tls));
  if (auto err = conn->Open(ep, std::chrono::steady_clock::now() + options.requestTimeout)) {
    return base::Errorf("dial {}: {}", ep.display, err);
  }
  return std::shared_ptr<IMessageConn>(std::move(conn));
}

}  // namespace

base::Result<std::shared_ptr<IMessageConn>> DialWebSocket(const Endpoint& ep,
                                                          const Options& options) {
  if (!ep.tls) return Open<net::TcpStream>(ep, options, nullptr);
  auto tls = net::NewTlsContext();
  if (tls.err) return tls.err;
  return Open<net::TlsStream>(ep, options, std::move(tls.value));
}

}  // namespace rpc
