#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

/// One request as a handler sees it, body read in full.
struct Request {
  std::string method;    ///< "GET", "POST", ...
  std::string target;    ///< the request target as sent
  std::string path;      ///< the target's path, percent-decoded
  std::string rawQuery;  ///< the target's query without "?", as sent
  std::string proto;     ///< "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  std::string body;
  std::string remoteAddr;  ///< "ip:port" of the client
};

/// The reply a handler builds. The server sends it once the handler
/// returns. Headers changed after the status was written are not sent.
class ResponseWriter {
 public:
  /// The reply's header fields; change them before WriteHeader or Write.
  Headers& Header() noexcept { return headers_; }

  /// Sets the status; only the first call counts.
  void WriteHeader(int status) {
    if (written_) return;
    written_ = true;
    status_ = status;
    sent_ = headers_;
  }

  /// Appends to the body; writes status 200 first when none was written.
  void Write(std::string_view data) {
    WriteHeader(200);
    body_.append(data);
  }

  /// What the server sends: the status (200 when none was written), the
  /// header fields as they were when it was written, and the body.
  int Status() const noexcept { return status_; }
  const Headers& SentHeader() const noexcept { return written_ ? sent_ : headers_; }
  const std::string& Body() const noexcept { return body_; }

 private:
  Headers headers_;
  Headers sent_;
  bool written_ = false;
  int status_ = 200;
  std::string body_;
};

/// Serves one request. Handlers run on the connection's own thread, so
/// several run at once.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

/// Replies with the status and the text followed by a line end, as plain
/// text that browsers must not sniff.
void Error(ResponseWriter& w, std::string_view text, int status);

/// The not-found reply: status 404, "404 page not found\n".
void NotFound(ResponseWriter& w, const Request& r);

}  // namespace http
