#pragma once

// An HTTP/1.1 server for the open internet: one listener, a thread per
// connection, keep-alive. Requests are read whole (header and body within the
// limits below) and handed to the handler; its reply goes out when it
// returns. Replies without a Content-Type that carry a body are labelled
// "text/plain; charset=utf-8"; every reply gets a Date and a Content-Length.
//
// Requests the server refuses itself, closing the connection after the reply:
//   malformed                       400 "400 Bad Request"
//   header block above the limit,
//   or one field too long to hold  431 "431 Request Header Fields Too Large"
//   body above maxBodyBytes         413 "413 Request Entity Too Large"
// A request that does not arrive in time, a kept-alive connection idle too
// long, or a client that does not take its reply in time is closed without a
// reply (each limit is checked to within a tick: a quarter of the shortest
// limit, between 10 ms and 1 s). Nothing thrown while one connection is served ends the process:
// the connection is answered where a reply is still possible, and closed.
//
// Reply checks: a header a handler set whose name is no token, or whose value
// holds a control character (CR or LF above all), is dropped; a status
// outside 200..999 becomes 500. The first such drop is logged, once per
// process, so a client cannot flood the log through it.
//
// Memory: one connection holds its read buffer (the header limit and 8 KiB),
// the request (header and body within their limits) and the handler's reply,
// whatever the client sends: chunk-size lines and trailers must fit in the
// read buffer too.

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
  /// Time for a request's header and body to arrive: from the connection's
  /// start for its first request, from the first byte for later ones.
  std::chrono::milliseconds readTimeout{60'000};
  /// How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{75'000};
  /// Time for the client to take one reply.
  std::chrono::milliseconds writeTimeout{60'000};
  /// Connections served at once, each on its own thread. When all are in
  /// use, the longest-idle connection (waiting for a request, nothing of it
  /// received) is closed for a newcomer; when none is idle, newcomers wait
  /// in the listen backlog until one ends. 1024 keeps the worst case (every
  /// connection mid-way through a request of the largest size: body, read
  /// buffer and two copies of the header block, about 1.3 MiB each) near
  /// 1.3 GiB and its threads within common process limits, while it is far
  /// above what one relay's clients keep open; an idle connection costs
  /// about 16 KiB and a thread.
  size_t maxConnections = 1024;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  /// Closes the server and waits until every connection's thread has ended.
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
