#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "http/serve_mux.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The port of a listen address: "" and "0" let the system choose.
bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  if (text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Fills path and query from the request target (origin form, absolute form
// or "*"); false when it is no valid target.
bool ParseTarget(std::string_view target, Request& r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  r.path = parsed->path();
  if (r.path.empty()) r.path = "/";
  r.rawQuery = std::string(parsed->encoded_query());
  return true;
}

// What a refusing server still reads from the client before it closes.
constexpr size_t kMaxDrainBytes = size_t{256} << 10;

bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  base::Error Listen();
  base::Error Serve();
  void Close();
  void Accept();
  void Spawn(tcp::socket socket);
  void ServeConn(tcp::socket& socket);
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  ServerOptions opts;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retryDelay{0};

  std::mutex mu;
  bool listened = false;
  base::Error listenErr;
  bool serving = false;
  bool closed = false;
  uint16_t port = 0;
  std::set<int> conns;  // open connections, by descriptor
  int threads = 0;      // connection threads still running
  std::condition_variable threadsDone;
};

base::Error Server::Impl::Listen() {
  std::lock_guard lock(mu);
  if (closed) return base::Error(std::string(kErrServerClosed));
  if (listened) return listenErr;
  listened = true;

  auto fail = [&](std::string_view reason) {
    listenErr = base::Error("listen tcp " + opts.addr + ": " + std::string(reason));
    error_code ignored;
    acceptor.close(ignored);
    return listenErr;
  };
  size_t colon = opts.addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = opts.addr.substr(0, colon);
  uint16_t wanted = 0;
  if (!ParsePort(std::string_view(opts.addr).substr(colon + 1), wanted))
    return fail("unknown port");

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where the
    // system has no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), wanted);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), wanted);
      ec.clear();
    }
  } else {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      address = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(address, wanted);
  }
  if (!acceptor.is_open()) acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  port = acceptor.local_endpoint(ec).port();
  return {};
}

base::Error Server::Impl::Serve() {
  if (auto err = Listen()) return err;
  {
    std::lock_guard lock(mu);
    if (closed) return base::Error(std::string(kErrServerClosed));
    if (serving) return base::Error("http: Server already serving");
    serving = true;
  }
  Accept();
  ioc.run();
  return base::Error(std::string(kErrServerClosed));
}

void Server::Impl::Accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
    if (self->IsClosed() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or the like: wait a little longer each time.
      self->retryDelay = std::min(std::chrono::milliseconds(1000),
                                  std::max(std::chrono::milliseconds(5), self->retryDelay * 2));
      self->retry.expires_after(self->retryDelay);
      self->retry.async_wait([self](error_code) {
        if (!self->IsClosed()) self->Accept();
      });
      return;
    }
    self->retryDelay = std::chrono::milliseconds(0);
    self->Spawn(std::move(socket));
    self->Accept();
  });
}

void Server::Impl::Spawn(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const int fd = socket.native_handle();
  {
    std::lock_guard lock(mu);
    if (closed) return;
    conns.insert(fd);
    ++threads;
  }
  auto finish = [this, fd](tcp::socket& s) {
    std::lock_guard lock(mu);
    conns.erase(fd);
    error_code ignored;
    s.close(ignored);
    --threads;
    threadsDone.notify_all();
  };
  try {
    std::thread([self = shared_from_this(), s = std::move(socket), finish]() mutable {
      tcp::socket conn = std::move(s);
      self->ServeConn(conn);
      finish(conn);
    }).detach();
  } catch (const std::system_error&) {
    finish(socket);
  }
}

void Server::Impl::ServeConn(tcp::socket& socket) {
  beast::flat_buffer buffer;
  error_code ec;
  // A reply the server makes itself, after which the connection closes.
  auto refuse = [&](unsigned version, int status, std::string_view text) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    res.keep_alive(false);
    res.body() = std::string(text);
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    // Let the client read the reply before the close: stop sending, then
    // drain what it still sends (a refused body, say) up to a bound, so the
    // close does not reset the connection under the unread reply.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    for (size_t drained = 0; !ec && drained < kMaxDrainBytes;) {
      drained += socket.read_some(asio::buffer(sink), ec);
    }
  };
  auto refuseReadError = [&](unsigned version, const error_code& err) {
    if (err == bhttp::error::body_limit) {
      refuse(version, 413, "413 Request Entity Too Large");
    } else if (err == bhttp::error::header_limit) {
      refuse(version, 431, "431 Request Header Fields Too Large");
    } else if (err != bhttp::error::end_of_stream && err != bhttp::error::partial_message &&
               std::string_view(err.category().name()) == "beast.http") {
      refuse(version, 400, "400 Bad Request");
    }
    // Otherwise the client went away or the connection was shut: just close.
  };

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(
        std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser.body_limit(opts.maxBodyBytes);

    bhttp::read_header(socket, buffer, parser, ec);
    if (ec) return refuseReadError(11, ec);
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
      bhttp::write(socket, cont, ec);
      if (ec) return;
    }
    if (!parser.is_done()) bhttp::read(socket, buffer, parser, ec);
    if (ec) return refuseReadError(head.version(), ec);

    bhttp::request<bhttp::string_body> req = parser.release();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!ParseTarget(r.target, r)) return refuse(req.version(), 400, "400 Bad Request");
    for (const auto& field : req) {
      r.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = std::move(req.body());
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      auto address = remote.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      r.remoteAddr = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) +
                     ":" + std::to_string(remote.port());
    }

    ResponseWriter w;
    try {
      if (opts.handler) {
        opts.handler(w, r);
      } else {
        DefaultServeMux().ServeHTTP(w, r);
      }
    } catch (...) {
      return;  // a failed handler gets no reply; the connection closes
    }

    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(w.Status()));
    const Headers& fields = w.SentHeader();
    for (const auto& [name, value] : fields.Fields()) {
      if (!beast::iequals(name, "Content-Length")) res.insert(name, value);
    }
    if (!fields.Has("Date"))
      res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    const bool withBody = BodyAllowed(w.Status());
    if (withBody) {
      if (!w.Body().empty() && !fields.Has("Content-Type")) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res.content_length(w.Body().size());
      if (req.method() != bhttp::verb::head) res.body() = w.Body();
    }
    const bool keepAlive = req.keep_alive() && !IsClosed();
    res.keep_alive(keepAlive);

    bhttp::response_serializer<bhttp::string_body> sr{res};
    if (req.method() == bhttp::verb::head || !withBody) {
      bhttp::write_header(socket, sr, ec);
    } else {
      bhttp::write(socket, sr, ec);
    }
    if (ec || !keepAlive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

void Server::Impl::Close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  if (serving) {
    asio::post(ioc, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor.close(ignored);
      self->retry.cancel();
    });
  } else {
    error_code ignored;
    acceptor.close(ignored);
  }
  // Wakes every connection thread out of its read; each closes its own socket.
  for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
  impl_->Close();
  std::unique_lock lock(impl_->mu);
  impl_->threadsDone.wait(lock, [&] { return impl_->threads == 0; });
}

base::Error Server::Listen() {
  return impl_->Listen();
}

base::Error Server::Serve() {
  return impl_->Serve();
}

void Server::Close() {
  impl_->Close();
}

std::string Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listened && !impl_->listenErr ? std::to_string(impl_->port) : std::string();
}

}  // namespace http
