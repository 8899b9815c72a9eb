#pragma once

// An HTTP/1.1 server: one listener, a thread per connection, keep-alive, no
// time limits. Requests are read whole (header and body within the limits
// below) and handed to the handler; its reply goes out when it returns.
// Replies without a Content-Type that carry a body are labelled
// "text/plain; charset=utf-8"; every reply gets a Date and a Content-Length.
//
// Requests the server refuses itself, closing the connection after the reply:
//   malformed                    400 "400 Bad Request"
//   header above maxHeaderBytes  431 "431 Request Header Fields Too Large"
//   body above maxBodyBytes      413 "413 Request Entity Too Large"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace http {

/// What Serve returns once Close was called.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

struct ServerOptions {
  /// "host:port"; an empty host listens on all interfaces, an empty port or
  /// "0" lets the system choose one.
  std::string addr;
  /// Null: DefaultServeMux().
  Handler handler;
  size_t maxBodyBytes = size_t{1} << 20;
  size_t maxHeaderBytes = size_t{1} << 20;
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

  /// The bound port in decimal; "" before a successful Listen.
  std::string Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
