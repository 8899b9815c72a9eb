#pragma once

// An HTTP/1.1 server for the open internet: one listener, a few I/O threads
// serving every connection by events (Asio; an event loop per thread, the
// connections dealt out to them in turn), and a bounded pool of worker
// threads running the handler. Requests are read whole (header and body
// within the limits below) and handed to the handler on a worker; its reply
// goes out when it returns. Replies without a Content-Type that carry a body
// are labelled "text/plain; charset=utf-8"; every reply gets a Date and a
// Content-Length.
//
// Requests the server refuses itself, closing the connection after the reply
// (framing by RFC 9112, see RequestReader):
//   malformed, a Transfer-Encoding not ending in "chunked", Content-Length
//   with Transfer-Encoding, no Host or two  400 "400 Bad Request"
//   header block above the limit, or one
//   field too long to hold                  431 "431 Request Header Fields Too Large"
//   body above maxBodyBytes                 413 "413 Request Entity Too Large"
//   the worker queue or the memory budget
//   is full                                 503 "503 Service Unavailable", Retry-After
// Time limits, each kept by a timer whatever the client's pace: the header
// block within headerTimeout of the request's first byte, the whole request
// within readTimeout (of the connection's start for its first request, of
// its first byte for later ones), idleTimeout between requests, writeTimeout
// to take a reply. A connection out of time is closed without a reply.
// Nothing thrown while one connection is served ends the process: the
// connection is answered where a reply is still possible, and closed.
//
// Reply checks: a header a handler set whose name is no token, or whose value
// holds a control character (CR or LF above all), is dropped; a status
// outside 200..999 becomes 500. The first such drop is logged, once per
// process, so a client cannot flood the log through it.
//
// Memory: an idle connection holds no buffer (about 1 KiB of its own beside
// the kernel's socket); what connections hold in flight (unparsed bytes,
// parsed header fields, bodies, replies waiting for a slow reader) is charged
// to one budget, maxInFlightBytes, and a request that would exceed it gets
// the 503; small requests (up to 8 KiB held with their reply) may also draw
// on a reserve of a twelfth of it, so that large ones cannot shut them out. Under pressure (more
// than 80 % of maxConnections open) idle connections are closed first, oldest first, then those
// whose header has taken longest, so that a newcomer is served.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace http {

/// The most a header block may take (see ServerOptions::maxHeaderBytes).
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

/// What Serve returns once Close or Shutdown was called.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

/// The connection cap taken from the open-files limit: the soft limit less
/// a reserve for the process's other files, at most kMaxAutoConnections.
size_t ConnectionCapFromFileLimit();
inline constexpr size_t kMaxAutoConnections = 32768;

struct ServerOptions {
  /// "host:port"; an empty host listens on all interfaces, an empty port or
  /// "0" lets the system choose one.
  std::string addr;
  /// Null: the not-found reply for every request.
  Handler handler;
  /// The largest request body; a larger one is refused with 413 before it
  /// is read.
  size_t maxBodyBytes = size_t{1} << 20;
  /// The largest header block (request line and fields). Taken as at most
  /// kMaxHeaderBytes: the parser keeps a field's length in 16 bits, so a
  /// larger block could hold a field it cannot take.
  size_t maxHeaderBytes = kMaxHeaderBytes;
  /// Time for a request's header block to arrive, from its first byte.
  std::chrono::milliseconds headerTimeout{20'000};
  /// Time for a request's header and body to arrive: from the connection's
  /// start for its first request, from the first byte for later ones.
  std::chrono::milliseconds readTimeout{60'000};
  /// How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{75'000};
  /// Time for the client to take one reply.
  std::chrono::milliseconds writeTimeout{60'000};
  /// Connections open at once; 0 takes ConnectionCapFromFileLimit(). When
  /// all are open, newcomers wait in the listen backlog while the pressure
  /// rule above makes room.
  size_t maxConnections = 0;
  /// Everything connections hold in flight, together (see Memory above).
  size_t maxInFlightBytes = size_t{192} << 20;
  /// Threads running handlers; 0: twice the cores, at least 4, at most 16.
  size_t workers = 0;
  /// Requests that may wait for a worker while all are busy; one more is
  /// answered 503 at once.
  size_t workQueue = 1024;
  /// Threads serving the connections' I/O; 0: a quarter of the cores, 1 to 4.
  size_t ioThreads = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  /// Closes the server and waits until its threads have ended (handlers
  /// still running first finish).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and listens (once; later calls return the first call's error).
  /// Errors read "listen tcp <addr>: <reason>".
  base::Error Listen();
  /// Listens when not yet done, then accepts connections until Close.
  /// Returns the listen error, or kErrServerClosed after Close.
  base::Error Serve();
  /// Closes the listener and every open connection; Serve returns. Safe from
  /// any thread, also from a handler, and more than once.
  void Close();
  /// A graceful stop: closes the listener and every idle connection, lets
  /// requests in flight (being read or handled) finish and send their reply,
  /// each connection closing after it, and waits for that up to `timeout`.
  /// When the time runs out it closes every connection as Close does and
  /// returns an error, without waiting for handlers still running. Serve
  /// returns kErrServerClosed at once. Safe from any thread but a handler's.
  base::Error Shutdown(std::chrono::milliseconds timeout);

  /// The bound port in decimal; "" before a successful Listen.
  std::string Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
