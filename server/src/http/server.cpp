#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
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
#include <map>
#include <mutex>
#include <thread>

#include "http/deadline_socket.h"
#include "utils/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  thread_local std::time_t cachedSecs = -1;
  thread_local std::string cached;
  if (secs == cachedSecs) return cached;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  cachedSecs = secs;
  cached = buf;
  return cached;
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

using Clock = std::chrono::steady_clock;

// What a refusing server still reads from the client before it closes, and
// for how long at most.
constexpr size_t kMaxDrainBytes = size_t{256} << 10;
constexpr std::chrono::milliseconds kMaxDrainTime{1000};
// Room in the read buffer beyond the header limit: the start of a pipelined
// request, a chunk header.
constexpr size_t kBufferSlack = size_t{8} << 10;
// The longest reply header name or value sent; the writer keeps their
// lengths in 16 bits.
constexpr size_t kMaxReplyFieldBytes = 65'000;
// How often a full server looks again for an idle connection to close for a
// waiting newcomer.
constexpr std::chrono::milliseconds kShedRetry{50};

bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Outside text for a log line: printable ASCII as it is, other bytes as
// \xNN, cut after 64 bytes.
std::string Printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  if (text.size() > 64) out += "...";
  return out;
}

// A handler's reply the server had to correct. Logged for the first time
// only: a client that makes a handler echo bad bytes cannot flood the log.
void LogReplyFault(const std::string& what) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    LOG("http: corrected a handler's reply:", what, "(later corrections are not logged)");
  }
}

// "ip:port" of the peer, IPv4-mapped addresses as IPv4; "" when unknown.
std::string RemoteAddr(const tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(remote.port());
}

// The reply the server owes a client whose request could not be read: 0 when
// the client went away, ran out of time or the connection was shut.
int RefusalFor(const error_code& err, bool headerDone) {
  if (err == bhttp::error::body_limit) return 413;
  if (err == bhttp::error::header_limit) return 431;
  if (err == bhttp::error::buffer_overflow) return headerDone ? 400 : 431;
  if (err == bhttp::error::end_of_stream || err == bhttp::error::partial_message) return 0;
  if (std::string_view(err.category().name()) == "beast.http") return 400;
  return 0;
}

const char* RefusalText(int status) {
  switch (status) {
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)), headerLimit(std::min(opts.maxHeaderBytes, kMaxHeaderBytes)) {}

  // One open connection, by its descriptor.
  struct Conn {
    uint64_t seq = 0;  // order of acceptance
    // Waiting for a request, nothing of it received. Written by the
    // connection's own thread without the lock (it changes twice a request);
    // read under the lock.
    std::atomic<bool> idle{false};
    bool shed = false;  // closed to make room for a newcomer
  };

  base::Error Listen();
  base::Error Serve();
  void Close();
  base::Error Shutdown(std::chrono::milliseconds timeout);
  void CloseListenerLocked();
  void Accept();
  void ShedIdle(uint64_t generation);
  void Spawn(tcp::socket socket);
  void Finish(int fd, tcp::socket& socket);
  void ServeConn(tcp::socket& socket, std::atomic<bool>& idle);
  bool ServeRequest(internal::DeadlineSocket& stream, tcp::socket& socket,
                    beast::flat_buffer& buffer, const std::string& remoteAddr);
  // Marks the connection idle or busy; false when it should end instead of
  // waiting idle (the server is closing). Both flags are sequentially
  // consistent: either a stop sees the connection idle and shuts it, or the
  // connection sees the stop.
  bool SetIdle(std::atomic<bool>& flag, bool idle) {
    flag.store(idle);
    return !(idle && closed.load());
  }
  bool IsClosed() const { return closed.load(); }
  // How often a blocked read or write looks at its deadline.
  std::chrono::milliseconds Tick() const {
    const auto shortest = std::min({opts.readTimeout, opts.idleTimeout, opts.writeTimeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }
  size_t MaxConnections() const { return std::max<size_t>(opts.maxConnections, 1); }

  ServerOptions opts;
  const uint32_t headerLimit;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::steady_timer shedRetry{ioc};
  std::chrono::milliseconds retryDelay{0};

  std::mutex mu;
  bool listened = false;
  base::Error listenErr;
  bool serving = false;
  std::atomic<bool> closed{false};  // written under the lock
  uint16_t port = 0;
  std::map<int, Conn> conns;  // open connections
  uint64_t nextSeq = 0;
  bool acceptPaused = false;  // at the cap: newcomers wait in the backlog
  uint64_t pauseGeneration = 0;
  int threads = 0;  // connection threads still running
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

// Runs on the serving thread, as every use of the acceptor and the timers
// once Serve has begun.
void Server::Impl::Accept() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (conns.size() >= MaxConnections()) {
      // Full: take no more until a connection ends. Once a newcomer waits,
      // the longest-idle connection makes room.
      acceptPaused = true;
      const uint64_t generation = ++pauseGeneration;
      acceptor.async_wait(tcp::acceptor::wait_read,
                          [self = shared_from_this(), generation](error_code ec) {
                            if (!ec) self->ShedIdle(generation);
                          });
      return;
    }
  }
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

void Server::Impl::ShedIdle(uint64_t generation) {
  std::lock_guard lock(mu);
  if (closed || !acceptPaused || generation != pauseGeneration) return;
  auto oldest = conns.end();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->second.idle && !it->second.shed &&
        (oldest == conns.end() || it->second.seq < oldest->second.seq)) {
      oldest = it;
    }
  }
  if (oldest != conns.end()) {
    // Its thread wakes, ends, and its Finish lets the newcomer in.
    oldest->second.shed = true;
    ::shutdown(oldest->first, SHUT_RDWR);
    return;
  }
  // Every connection is inside a request: look again shortly.
  shedRetry.expires_after(kShedRetry);
  shedRetry.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (!ec) self->ShedIdle(generation);
  });
}

void Server::Impl::Spawn(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const int fd = socket.native_handle();
  std::atomic<bool>* idle = nullptr;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    Conn& conn = conns[fd];
    conn.seq = nextSeq++;
    idle = &conn.idle;  // stays until this connection's Finish erases it
    ++threads;
  }
  try {
    std::thread([self = shared_from_this(), s = std::move(socket), fd, idle]() mutable {
      tcp::socket conn = std::move(s);
      // Nothing thrown while one connection is served may end the process.
      try {
        self->ServeConn(conn, *idle);
      } catch (const std::exception& e) {
        LOG("http: connection ended by an error:", Printable(e.what()));
      } catch (...) {
        LOG("http: connection ended by an unknown error");
      }
      self->Finish(fd, conn);
    }).detach();
  } catch (const std::system_error& e) {
    LOG("http: no thread for a connection:", Printable(e.what()));
    Finish(fd, socket);
  }
}

void Server::Impl::Finish(int fd, tcp::socket& socket) {
  std::lock_guard lock(mu);
  conns.erase(fd);
  error_code ignored;
  socket.close(ignored);
  --threads;
  threadsDone.notify_all();
  if (acceptPaused && !closed && conns.size() < MaxConnections()) {
    acceptPaused = false;
    ++pauseGeneration;  // the pending backlog wait, if any, is stale now
    asio::post(ioc, [self = shared_from_this()] { self->Accept(); });
  }
}

void Server::Impl::ServeConn(tcp::socket& socket, std::atomic<bool>& idle) {
  internal::DeadlineSocket stream(socket, Tick());
  beast::flat_buffer buffer(headerLimit + kBufferSlack);
  const std::string remoteAddr = RemoteAddr(socket);
  const auto started = Clock::now();
  error_code ec;
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // Nothing of the next request yet: idle, so a newcomer may take this
      // connection's place, and a graceful stop closes it at once. The first
      // byte ends the idle wait (and starts the request's time).
      if (!SetIdle(idle, true)) break;
      if (first) {
        stream.WaitIdle(&idle, started + opts.readTimeout, started + opts.readTimeout,
                        opts.readTimeout);
      } else {
        stream.WaitIdle(&idle, Clock::now() + opts.idleTimeout, Clock::time_point::max(),
                        opts.readTimeout);
      }
    } else {
      // A pipelined request has begun already.
      stream.SetDeadline(first ? started + opts.readTimeout : Clock::now() + opts.readTimeout);
    }
    if (!ServeRequest(stream, socket, buffer, remoteAddr)) return;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Reads one request, serves it and writes the reply; false when the
// connection is to close.
bool Server::Impl::ServeRequest(internal::DeadlineSocket& stream, tcp::socket& socket,
                                beast::flat_buffer& buffer, const std::string& remoteAddr) {
  error_code ec;
  // A reply the server makes itself, after which the connection closes.
  auto refuse = [&](unsigned version, int status) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    res.keep_alive(false);
    res.body() = RefusalText(status);
    if (status == 413) res.reason("Request Entity Too Large");  // the status line's name too
    res.prepare_payload();
    stream.SetDeadlineAfter(opts.writeTimeout);
    bhttp::write(stream, res, ec);
    if (ec) return false;
    // Let the client read the reply before the close: stop sending, then
    // drain what it still sends (a refused body, say) up to a bound in bytes
    // and time, so the close does not reset the connection under the unread
    // reply.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    stream.SetDeadlineAfter(std::min(kMaxDrainTime, opts.readTimeout));
    char sink[16384];
    for (size_t drained = 0; !ec && drained < kMaxDrainBytes;) {
      drained += stream.read_some(asio::buffer(sink), ec);
    }
    return false;
  };

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(headerLimit);
  parser.body_limit(opts.maxBodyBytes);
  unsigned version = 11;
  try {
    bhttp::read_header(stream, buffer, parser, ec);
    if (!ec) {
      const auto& head = parser.get();
      version = head.version();
      if (version >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue") &&
          !parser.is_done()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        const auto readDeadline = stream.Deadline();
        stream.SetDeadlineAfter(opts.writeTimeout);
        bhttp::write(stream, cont, ec);
        if (ec) return false;
        stream.SetDeadline(readDeadline);
      }
      if (!parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    }
  } catch (const std::length_error&) {
    // A field longer than the parser can hold.
    return refuse(version, 431);
  } catch (const std::exception&) {
    return refuse(version, 400);
  }
  if (ec) {
    const int status = RefusalFor(ec, parser.is_header_done());
    return status ? refuse(version, status) : false;
  }

  bhttp::request<bhttp::string_body> req = parser.release();
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (!ParseTarget(r.target, r)) return refuse(req.version(), 400);
  for (const auto& field : req) {
    r.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(req.body());
  r.remoteAddr = remoteAddr;

  ResponseWriter w;
  try {
    if (opts.handler) {
      opts.handler(w, r);
    } else {
      NotFound(w, r);
    }
  } catch (const std::exception& e) {
    LOG("http: handler failed:", Printable(e.what()));
    return false;  // a failed handler gets no reply; the connection closes
  } catch (...) {
    LOG("http: handler failed");
    return false;
  }

  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  int status = w.Status();
  const std::string* body = &w.Body();
  static const std::string kInternalError = "500 Internal Server Error";
  if (status < 200 || status > 999) {
    LogReplyFault("status " + std::to_string(status));
    status = 500;
    body = &kInternalError;
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  } else {
    for (const auto& [name, value] : w.SentHeader().Fields()) {
      // The server frames the body itself.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      if (!ValidHeaderName(name) || !ValidHeaderValue(value) || name.size() > kMaxReplyFieldBytes ||
          value.size() > kMaxReplyFieldBytes) {
        LogReplyFault("header " + Printable(name) + " dropped");
        continue;
      }
      res.insert(name, value);
    }
  }
  res.result(static_cast<unsigned>(status));
  if (!res.count(bhttp::field::date)) {
    res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
  }
  const bool withBody = BodyAllowed(status);
  if (withBody) {
    if (!body->empty() && !res.count(bhttp::field::content_type)) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.content_length(body->size());
    if (req.method() != bhttp::verb::head) res.body() = *body;
  }
  const bool keepAlive = req.keep_alive() && !IsClosed();
  res.keep_alive(keepAlive);

  stream.SetDeadlineAfter(opts.writeTimeout);
  bhttp::response_serializer<bhttp::string_body> sr{res};
  if (req.method() == bhttp::verb::head || !withBody) {
    bhttp::write_header(stream, sr, ec);
  } else {
    bhttp::write(stream, sr, ec);
  }
  return !ec && keepAlive;
}

void Server::Impl::CloseListenerLocked() {
  if (serving) {
    asio::post(ioc, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor.close(ignored);
      self->retry.cancel();
      self->shedRetry.cancel();
      self->work.reset();
    });
  } else {
    error_code ignored;
    acceptor.close(ignored);
    work.reset();
  }
}

void Server::Impl::Close() {
  std::lock_guard lock(mu);
  if (!closed) {
    closed = true;
    CloseListenerLocked();
  }
  // Wakes every connection thread out of its wait; each closes its own socket.
  for (const auto& [fd, conn] : conns) ::shutdown(fd, SHUT_RDWR);
}

base::Error Server::Impl::Shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (!closed) {
    closed = true;
    CloseListenerLocked();
  }
  // Idle connections end now; the others after their reply (no keep-alive
  // once closed).
  for (const auto& [fd, conn] : conns) {
    if (conn.idle) ::shutdown(fd, SHUT_RDWR);
  }
  if (threadsDone.wait_for(lock, timeout, [&] { return threads == 0; })) return {};
  const size_t left = conns.size();
  for (const auto& [fd, conn] : conns) ::shutdown(fd, SHUT_RDWR);
  return base::Errorf("http: Server shutdown timed out with {} connections in flight", left);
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

base::Error Server::Shutdown(std::chrono::milliseconds timeout) {
  return impl_->Shutdown(timeout);
}

std::string Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listened && !impl_->listenErr ? std::to_string(impl_->port) : std::string();
}

}  // namespace http
