#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/request_reader.h"
#include "http/worker_pool.h"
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

using Clock = std::chrono::steady_clock;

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

// What a refusing server still reads from the client before it closes, and
// for how long at most.
constexpr size_t kMaxDrainBytes = size_t{256} << 10;
constexpr std::chrono::milliseconds kMaxDrainTime{1000};
// The longest reply header name or value sent; the writer keeps their
// lengths in 16 bits.
constexpr size_t kMaxReplyFieldBytes = 65'000;
// How often a full server looks again for a connection to close for a
// waiting newcomer, and how often the pressure rule runs while it holds.
constexpr std::chrono::milliseconds kShedRetry{50};
constexpr std::chrono::milliseconds kPressurePeriod{250};
// Under pressure, a header that has taken this long is cut short.
constexpr std::chrono::milliseconds kPressureHeaderGrace{1000};
// Descriptors kept for the process's other files (node connections, the
// store, the log, the admin listener).
constexpr size_t kReservedFiles = 256;
// What a reply costs beside its body: the message, its fields, the
// serializer.
constexpr size_t kReplyOverhead = 2048;
// What a connection with a small request in flight holds at most (its
// state, a short header, a small reply); such a request may use the
// reserve.
constexpr size_t kSmallRequestBytes = 8192;
// The largest piece read from a socket at once; one buffer per I/O thread.
constexpr size_t kReadChunk = 16384;
// What a connection costs beside what it holds in flight: its state, the
// socket's and the timer's own.
constexpr size_t kConnectionBytes = 1024;

std::string_view RefusalText(int status) {
  switch (status) {
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    case 503:
      return "503 Service Unavailable";
    default:
      return "400 Bad Request";
  }
}

char* ReadBuffer() {
  thread_local char buffer[kReadChunk];
  return buffer;
}

enum class Phase : int { kIdle, kHeader, kBody, kHandling, kWriting, kDraining, kClosed };

size_t HardwareThreads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

int64_t Ticks(Clock::time_point t) {
  return t.time_since_epoch().count();
}

}  // namespace

size_t ConnectionCapFromFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return kMaxAutoConnections;
  }
  const auto soft = static_cast<size_t>(files.rlim_cur);
  if (soft <= 2 * kReservedFiles) return std::max<size_t>(soft / 2, 1);
  return std::min(soft - kReservedFiles, kMaxAutoConnections);
}

struct Server::Impl {
  struct Session;

  explicit Impl(ServerOptions o);
  ~Impl();

  base::Error Listen();
  base::Error Serve();
  void Close();
  base::Error Shutdown(std::chrono::milliseconds timeout);
  void Stop();

  void CloseListenerLocked();
  std::vector<std::shared_ptr<Session>> StopAccepting(bool graceful);
  void Accept();
  void Start(tcp::socket socket);
  void Ended(uint64_t id);
  void ShedForNewcomer(uint64_t generation);
  void Pressure();
  // Closes (on their own strands) up to `count` connections: idle ones,
  // longest idle first, then those whose header has taken longer than
  // `headerGrace`, longest first. The number it chose.
  size_t Shed(size_t count, std::chrono::milliseconds headerGrace);
  bool IsClosed() const { return closed.load(); }
  bool Draining() const { return draining.load(); }
  bool Charge(size_t& charged, size_t total);

  ServerOptions opts;
  const size_t headerLimit;
  const size_t cap;
  const size_t pressureMark;  // above it the pressure rule runs
  std::optional<WorkerPool> pool;
  std::atomic<size_t> inFlight{0};

  std::mutex mu;
  bool listened = false;
  base::Error listenErr;
  bool serving = false;
  std::atomic<bool> closed{false};    // written under the lock
  bool listenerClosed = false;        // the acceptor itself is closed (under the lock)
  std::atomic<bool> draining{false};  // a graceful stop: no keep-alive
  uint16_t port = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  uint64_t nextId = 0;
  bool acceptPaused = false;
  uint64_t pauseGeneration = 0;
  bool pressureRunning = false;
  std::condition_variable changed;  // a session ended, or closed was set
  std::vector<std::thread> ioThreads;

  // One event loop per I/O thread, run by that thread alone: the listener
  // and its timers on the first, the connections spread over all of them in
  // turn. A loop that several threads share hands work from the thread that
  // saw a socket ready to another one, a wake-up each time.
  struct Lane {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  };
  static std::vector<std::unique_ptr<Lane>> MakeLanes(size_t count);
  asio::io_context& NextLane();

  // Last, so that they go first: their pending handlers hold sessions, which
  // reach back into the members above as they go.
  std::vector<std::unique_ptr<Lane>> lanes;
  size_t nextLane = 0;    // read and written by the accepting chain alone
  asio::io_context& ioc;  // the first lane's
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::steady_timer shedRetry{ioc};
  asio::steady_timer pressureTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
};

// One connection. Every step runs on its strand; the registry reads its phase
// and the time it entered it through the atomics.
struct Server::Impl::Session : std::enable_shared_from_this<Session> {
  Session(Impl& server, tcp::socket s, uint64_t sessionId)
      : srv(server),
        id(sessionId),
        socket(std::move(s)),
        timer(socket.get_executor()),
        reader(server.headerLimit, server.opts.maxBodyBytes) {}
  ~Session() { srv.Charge(charged, 0); }

  void Begin() {
    remoteAddr = RemoteAddr(socket);
    // The first request's time counts from the connection's start.
    requestDeadline = Clock::now() + srv.opts.readTimeout;
    SetPhase(Phase::kIdle);
    Arm(requestDeadline);
    WaitRead();
  }

  void SetPhase(Phase p) {
    phase = p;
    phaseAtomic.store(static_cast<int>(p), std::memory_order_relaxed);
    phaseSince.store(Ticks(Clock::now()), std::memory_order_relaxed);
  }

  // Runs a step, closing the connection on anything it throws.
  template <class F>
  void Safely(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      LOG("http: connection ended by an error:", Printable(e.what()));
      Close();
    } catch (...) {
      LOG("http: connection ended by an unknown error");
      Close();
    }
  }

  // The phase's deadline. The timer's wait is moved only when the deadline
  // comes before it: a later one is taken up when the wait ends, so a
  // request's phases move the timer (a system call of the reactor's each
  // time) seldom, not once per phase.
  void Arm(Clock::time_point d) {
    deadline = d;
    if (d < armedAt) StartTimer(d);
  }
  void Disarm() { deadline = Clock::time_point::max(); }

  void StartTimer(Clock::time_point at) {
    armedAt = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;  // moved to an earlier time, or closed
      self->Safely([&] { self->OnTimer(); });
    });
  }

  void OnTimer() {
    // A wait that completed just before the timer was moved is stale: the
    // newer one is pending.
    if (timer.expiry() > Clock::now()) return;
    armedAt = Clock::time_point::max();
    if (phase == Phase::kClosed) return;
    if (Clock::now() < deadline) {
      if (deadline != Clock::time_point::max()) StartTimer(deadline);
      return;
    }
    OnTimeout();
  }

  void OnTimeout() {
    if (phase == Phase::kHandling || phase == Phase::kClosed) return;
    if (phase == Phase::kWriting) {
      // A reset, not a close: what the kernel still holds for the slow
      // reader is dropped with it.
      error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    Close();
  }

  void WaitRead() {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->Safely([&] { self->OnReadable(ec); });
    });
  }

  void OnReadable(error_code ec) {
    if (phase == Phase::kClosed) return;
    if (ec) return Close();
    if (phase == Phase::kDraining) return Drain();
    for (;;) {
      const size_t n = socket.read_some(asio::buffer(ReadBuffer(), kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
      if (ec) return Close();  // gone, or reset: no one to answer
      if (phase == Phase::kIdle) StartRequest(/*pipelined=*/false);
      if (!reader.Feed(std::string_view(ReadBuffer(), n))) return Refuse(reader.RefusalStatus());
      if (!Process()) return;
    }
  }

  // The first byte of a request: its header and whole-request times start.
  void StartRequest(bool pipelined) {
    const auto now = Clock::now();
    if (!first || pipelined) requestDeadline = now + srv.opts.readTimeout;
    headerDeadline = std::min(requestDeadline, now + srv.opts.headerTimeout);
    SetPhase(Phase::kHeader);
    Arm(headerDeadline);
  }

  // Acts on what the reader has; true to read on.
  bool Process() {
    for (;;) {
      switch (reader.Next()) {
        case RequestReader::Event::kNeedMore:
          if (!srv.Charge(charged, kConnectionBytes + reader.HeldBytes())) {
            Refuse(503);
            return false;
          }
          return true;
        case RequestReader::Event::kHeaderDone:
          SetPhase(Phase::kBody);
          Arm(requestDeadline);
          // The declared body is taken as held from now: it is reserved
          // whole as it starts to arrive.
          if (!srv.Charge(charged,
                          kConnectionBytes + reader.HeldBytes() + reader.DeclaredBodyBytes())) {
            Refuse(503);
            return false;
          }
          if (reader.ExpectsContinue()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            const size_t sent = socket.write_some(asio::buffer(kContinue), ec);
            if (ec || sent != kContinue.size()) {
              Close();
              return false;
            }
          }
          break;
        case RequestReader::Event::kComplete:
          Dispatch();
          return false;
        case RequestReader::Event::kRefused:
          Refuse(reader.RefusalStatus());
          return false;
      }
    }
  }

  void Dispatch() {
    keepAlive = reader.KeepAlive();
    version = reader.Version();
    Request r = reader.Take(remoteAddr);
    if (!ParseTarget(r.target, r)) return Refuse(400);
    head = r.method == "HEAD";
    SetPhase(Phase::kHandling);
    Disarm();
    const bool queued = srv.pool->TrySubmit([self = shared_from_this(), r = std::move(r)] {
      auto w = std::make_shared<ResponseWriter>();
      bool failed = false;
      try {
        if (self->srv.opts.handler) {
          self->srv.opts.handler(*w, r);
        } else {
          NotFound(*w, r);
        }
      } catch (const std::exception& e) {
        LOG("http: handler failed:", Printable(e.what()));
        failed = true;
      } catch (...) {
        LOG("http: handler failed");
        failed = true;
      }
      asio::post(self->socket.get_executor(),
                 [self, w, failed] { self->Safely([&] { self->Reply(*w, failed); }); });
    });
    if (!queued) Refuse(503);
  }

  void Reply(const ResponseWriter& w, bool failed) {
    if (phase == Phase::kClosed) return;
    if (failed) return Close();  // a failed handler gets no reply
    auto res = std::make_unique<bhttp::response<bhttp::string_body>>();
    res->version(version);
    int status = w.Status();
    const std::string* body = &w.Body();
    static const std::string kInternalError = "500 Internal Server Error";
    if (status < 200 || status > 999) {
      LogReplyFault("status " + std::to_string(status));
      status = 500;
      body = &kInternalError;
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    } else {
      for (const auto& [name, value] : w.SentHeader().Fields()) {
        // The server frames the body itself.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
          continue;
        }
        if (!ValidHeaderName(name) || !ValidHeaderValue(value) ||
            name.size() > kMaxReplyFieldBytes || value.size() > kMaxReplyFieldBytes) {
          LogReplyFault("header " + Printable(name) + " dropped");
          continue;
        }
        res->insert(name, value);
      }
    }
    res->result(static_cast<unsigned>(status));
    if (!res->count(bhttp::field::date)) {
      res->set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    }
    const bool withBody = BodyAllowed(status);
    if (withBody) {
      if (!body->empty() && !res->count(bhttp::field::content_type)) {
        res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res->content_length(body->size());
    }
    // The reply waits for its reader in the budget; the request's own
    // buffers are spent.
    const size_t replyBytes = kReplyOverhead + (withBody && !head ? body->size() : 0);
    if (!srv.Charge(charged, kConnectionBytes + reader.HeldBytes() + replyBytes)) {
      return Refuse(503);
    }
    if (withBody && !head) res->body() = *body;
    keepAlive = keepAlive && !srv.Draining();
    res->keep_alive(keepAlive);
    Send(std::move(res), /*headerOnly=*/head || !withBody, /*refusal=*/false);
  }

  void Send(std::unique_ptr<bhttp::response<bhttp::string_body>> res, bool headerOnly,
            bool refusal) {
    SetPhase(Phase::kWriting);
    Arm(Clock::now() + srv.opts.writeTimeout);
    reply = std::move(res);
    serializer.emplace(*reply);
    // What the socket takes at once is written here, header and body in
    // one call for a reply that fits its buffer; only the rest waits for
    // the reactor.
    if (headerOnly) serializer->split(true);
    error_code now;
    while (!(headerOnly ? serializer->is_header_done() : serializer->is_done())) {
      bhttp::write_some(socket, *serializer, now);
      if (now) break;
    }
    if (now != asio::error::would_block && now != asio::error::try_again) {
      return OnWritten(now, refusal);
    }
    auto done = [self = shared_from_this(), refusal](error_code ec, size_t) {
      self->Safely([&] { self->OnWritten(ec, refusal); });
    };
    if (headerOnly) {
      bhttp::async_write_header(socket, *serializer, std::move(done));
    } else {
      bhttp::async_write(socket, *serializer, std::move(done));
    }
  }

  void OnWritten(error_code ec, bool refusal) {
    if (phase == Phase::kClosed) return;
    serializer.reset();
    reply.reset();
    if (ec) return Close();
    if (refusal) return StartDrain();
    if (!keepAlive || srv.Draining()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return Close();
    }
    first = false;
    if (reader.Buffered() > 0) {
      // A pipelined request has begun already.
      StartRequest(/*pipelined=*/true);
      if (Process()) WaitRead();
      return;
    }
    reader.ShrinkBuffer();
    srv.Charge(charged, kConnectionBytes);
    SetPhase(Phase::kIdle);
    Arm(Clock::now() + srv.opts.idleTimeout);
    WaitRead();
  }

  // A reply the server makes itself, after which the connection closes.
  void Refuse(int status) {
    if (phase == Phase::kClosed) return;
    auto res = std::make_unique<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), reader.HeaderDone() ? reader.Version() : 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    if (status == 503) res->set(bhttp::field::retry_after, "1");
    res->keep_alive(false);
    res->body() = std::string(RefusalText(status));
    if (status == 413) res->reason("Request Entity Too Large");  // the status line's name too
    res->prepare_payload();
    // The request's buffers and parsed fields go: the refusal is all it
    // keeps.
    reader.Release();
    srv.Charge(charged, kConnectionBytes + kReplyOverhead);
    Send(std::move(res), /*headerOnly=*/false, /*refusal=*/true);
  }

  // Lets the client read the refusal before the close: stop sending, then
  // drain what it still sends (a refused body, say) up to a bound in bytes
  // and time, so the close does not reset the connection under the unread
  // reply.
  void StartDrain() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    SetPhase(Phase::kDraining);
    Arm(Clock::now() + std::min(kMaxDrainTime, srv.opts.readTimeout));
    Drain();
  }

  void Drain() {
    for (;;) {
      error_code ec;
      const size_t n = socket.read_some(asio::buffer(ReadBuffer(), kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
      drained += n;
      if (ec || drained >= kMaxDrainBytes) return Close();
    }
  }

  void Close() {
    if (phase == Phase::kClosed) return;
    SetPhase(Phase::kClosed);
    error_code ignored;
    socket.close(ignored);
    timer.cancel();
    // A write in progress still reads the reply and its serializer as it
    // completes (aborted); they go with it.
    srv.Charge(charged, 0);
    srv.Ended(id);
  }

  Impl& srv;
  const uint64_t id;
  tcp::socket socket;
  asio::steady_timer timer;
  RequestReader reader;
  std::string remoteAddr;
  Phase phase = Phase::kIdle;
  std::atomic<int> phaseAtomic{static_cast<int>(Phase::kIdle)};
  std::atomic<int64_t> phaseSince{0};
  std::atomic<bool> shed{false};  // chosen by the pressure rule
  bool first = true;
  bool keepAlive = false;
  bool head = false;
  unsigned version = 11;
  Clock::time_point requestDeadline;
  Clock::time_point headerDeadline;
  Clock::time_point deadline = Clock::time_point::max();  // of the phase
  Clock::time_point armedAt = Clock::time_point::max();   // of the timer's wait
  size_t charged = 0;                                     // this connection's part of the budget
  size_t drained = 0;
  std::unique_ptr<bhttp::response<bhttp::string_body>> reply;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer;
};

Server::Impl::Impl(ServerOptions o)
    : opts(std::move(o)),
      headerLimit(std::min(opts.maxHeaderBytes, kMaxHeaderBytes)),
      cap(opts.maxConnections ? opts.maxConnections : ConnectionCapFromFileLimit()),
      pressureMark(cap - cap / 5),
      lanes(MakeLanes(opts.ioThreads ? opts.ioThreads
                                     : std::clamp<size_t>(HardwareThreads() / 4, 1, 4))),
      ioc(lanes.front()->ioc) {
  if (opts.workers == 0) opts.workers = std::clamp<size_t>(2 * HardwareThreads(), 4, 16);
  opts.ioThreads = lanes.size();
  pool.emplace(opts.workers, opts.workQueue);
}

std::vector<std::unique_ptr<Server::Impl::Lane>> Server::Impl::MakeLanes(size_t count) {
  std::vector<std::unique_ptr<Lane>> made;
  for (size_t i = 0; i < count; ++i) made.push_back(std::make_unique<Lane>());
  return made;
}

asio::io_context& Server::Impl::NextLane() {
  return lanes[nextLane++ % lanes.size()]->ioc;
}

Server::Impl::~Impl() {
  Stop();
}

bool Server::Impl::Charge(size_t& charged, size_t total) {
  if (total <= charged) {
    inFlight.fetch_sub(charged - total);
    charged = total;
    return true;
  }
  const size_t more = total - charged;
  // A small request (a "/getaddr", say) may also use a reserve beyond the
  // budget, so that large ones filling it shut out no one else.
  const size_t limit =
      opts.maxInFlightBytes + (total <= kSmallRequestBytes ? opts.maxInFlightBytes / 12 : 0);
  if (inFlight.fetch_add(more) + more > limit) {
    inFlight.fetch_sub(more);
    return false;
  }
  charged = total;
  return true;
}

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
    asio::post(ioc, [this] { Accept(); });
    for (auto& lane : lanes) {
      ioThreads.emplace_back([l = lane.get()] { l->ioc.run(); });
    }
  }
  // Returns once the listening socket itself is closed, so that nobody can
  // connect any more when Serve has returned (the close runs on an I/O thread).
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return closed.load() && listenerClosed; });
  return base::Error(std::string(kErrServerClosed));
}

// Runs on the I/O threads, as every use of the acceptor and its timers once
// Serve has begun (one chain of them at a time).
void Server::Impl::Accept() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (sessions.size() >= cap) {
      // Full: take no more until a connection ends. Once a newcomer waits,
      // one is closed to make room.
      acceptPaused = true;
      const uint64_t generation = ++pauseGeneration;
      acceptor.async_wait(tcp::acceptor::wait_read, [this, generation](error_code ec) {
        if (!ec) ShedForNewcomer(generation);
      });
      return;
    }
  }
  acceptor.async_accept(asio::make_strand(NextLane()), [this](error_code ec, tcp::socket socket) {
    if (IsClosed() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or the like: wait a little longer each time.
      retryDelay = std::min(std::chrono::milliseconds(1000),
                            std::max(std::chrono::milliseconds(5), retryDelay * 2));
      retry.expires_after(retryDelay);
      retry.async_wait([this](error_code) {
        if (!IsClosed()) Accept();
      });
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
    Start(std::move(socket));
    Accept();
  });
}

void Server::Impl::Start(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  if (ec) return;
  std::shared_ptr<Session> session;
  bool pressure = false;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    const uint64_t id = nextId++;
    session = std::make_shared<Session>(*this, std::move(socket), id);
    sessions.emplace(id, session);
    if (sessions.size() > pressureMark && !pressureRunning) {
      pressureRunning = true;
      pressure = true;
    }
  }
  asio::dispatch(session->socket.get_executor(),
                 [session] { session->Safely([&] { session->Begin(); }); });
  if (pressure) Pressure();
}

void Server::Impl::Ended(uint64_t id) {
  std::lock_guard lock(mu);
  sessions.erase(id);
  changed.notify_all();
  if (acceptPaused && !closed && sessions.size() < cap) {
    acceptPaused = false;
    ++pauseGeneration;  // the pending backlog wait, if any, is stale now
    asio::post(ioc, [this] { Accept(); });
  }
}

void Server::Impl::ShedForNewcomer(uint64_t generation) {
  {
    std::lock_guard lock(mu);
    if (closed || !acceptPaused || generation != pauseGeneration) return;
  }
  // Its close lets the newcomer in.
  if (Shed(1, kPressureHeaderGrace) > 0) return;
  // Every connection is inside a request: look again shortly.
  shedRetry.expires_after(kShedRetry);
  shedRetry.async_wait([this, generation](error_code ec) {
    if (!ec) ShedForNewcomer(generation);
  });
}

// While more than pressureMark connections are open, brings them back to
// three quarters of the cap, a period at a time.
void Server::Impl::Pressure() {
  size_t open = 0;
  {
    std::lock_guard lock(mu);
    open = sessions.size();
    if (closed || open <= pressureMark) {
      pressureRunning = false;
      return;
    }
  }
  const size_t target = cap - cap / 4;
  Shed(open - std::min(open, target), kPressureHeaderGrace);
  pressureTimer.expires_after(kPressurePeriod);
  pressureTimer.async_wait([this](error_code ec) {
    if (ec) {
      std::lock_guard lock(mu);
      pressureRunning = false;
      return;
    }
    Pressure();
  });
}

size_t Server::Impl::Shed(size_t count, std::chrono::milliseconds headerGrace) {
  if (count == 0) return 0;
  struct Candidate {
    bool idle;
    int64_t since;
    std::shared_ptr<Session> session;
  };
  std::vector<Candidate> candidates;
  const int64_t graceEnd = Ticks(Clock::now() - headerGrace);
  {
    std::lock_guard lock(mu);
    for (const auto& [id, weak] : sessions) {
      auto s = weak.lock();
      if (!s || s->shed.load()) continue;
      const auto p = static_cast<Phase>(s->phaseAtomic.load(std::memory_order_relaxed));
      const int64_t since = s->phaseSince.load(std::memory_order_relaxed);
      if (p == Phase::kIdle || (p == Phase::kHeader && since <= graceEnd)) {
        candidates.push_back({p == Phase::kIdle, since, std::move(s)});
      }
    }
  }
  // Idle ones first, then the slowest headers; the oldest of each first.
  const size_t n = std::min(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n),
                    candidates.end(), [](const Candidate& a, const Candidate& b) {
                      if (a.idle != b.idle) return a.idle;
                      return a.since < b.since;
                    });
  for (size_t i = 0; i < n; ++i) {
    auto s = std::move(candidates[i].session);
    s->shed = true;
    asio::post(s->socket.get_executor(), [s] {
      const auto p = s->phase;
      if (p == Phase::kIdle || p == Phase::kHeader) s->Close();
    });
  }
  return n;
}

void Server::Impl::CloseListenerLocked() {
  if (serving) {
    asio::post(ioc, [this] {
      error_code ignored;
      acceptor.close(ignored);
      retry.cancel();
      shedRetry.cancel();
      pressureTimer.cancel();
      {
        std::lock_guard lock(mu);
        listenerClosed = true;
      }
      changed.notify_all();
    });
  } else {
    error_code ignored;
    acceptor.close(ignored);
    listenerClosed = true;
  }
  changed.notify_all();
}

// Stops taking connections; the ones open, to be closed on their strands.
std::vector<std::shared_ptr<Server::Impl::Session>> Server::Impl::StopAccepting(bool graceful) {
  std::vector<std::shared_ptr<Session>> open;
  std::lock_guard lock(mu);
  if (graceful) draining = true;
  if (!closed) {
    closed = true;
    CloseListenerLocked();
  }
  for (const auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  return open;
}

void Server::Impl::Close() {
  for (auto& s : StopAccepting(/*graceful=*/false)) {
    asio::post(s->socket.get_executor(), [s] { s->Close(); });
  }
}

base::Error Server::Impl::Shutdown(std::chrono::milliseconds timeout) {
  // Idle connections end now; the others after their reply (no keep-alive
  // once draining).
  for (auto& s : StopAccepting(/*graceful=*/true)) {
    asio::post(s->socket.get_executor(), [s] {
      if (s->phase == Phase::kIdle) s->Close();
    });
  }
  std::unique_lock lock(mu);
  if (changed.wait_for(lock, timeout, [&] { return sessions.empty(); })) return {};
  const size_t left = sessions.size();
  lock.unlock();
  Close();
  return base::Errorf("http: Server shutdown timed out with {} connections in flight", left);
}

void Server::Impl::Stop() {
  Close();
  // Handlers still running finish; their replies go nowhere.
  pool->Join();
  for (auto& lane : lanes) {
    lane->work.reset();
    lane->ioc.stop();
  }
  for (auto& t : ioThreads) {
    if (t.joinable()) t.join();
  }
  // The I/O threads are gone: a close still queued for them never runs.
  {
    std::lock_guard lock(mu);
    error_code ignored;
    acceptor.close(ignored);
    listenerClosed = true;
  }
  changed.notify_all();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
  impl_->Stop();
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
