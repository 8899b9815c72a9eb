#pragma once

// Reads requests off one connection's bytes, as they arrive in pieces of any
// size: HTTP/1.1 framing by RFC 9112, within the header and body limits. It
// does no I/O; the server feeds it what a socket gave and acts on what it
// reports, and the fuzzer feeds it arbitrary bytes.
//
// Refused (the connection closes after the reply):
//   malformed, a Transfer-Encoding whose last coding is not "chunked" (or one
//   with Content-Length, or on HTTP/1.0), an HTTP/1.1 request without exactly
//   one Host (an HTTP/1.0 one with two), a target that is no URI   400
//   header block above the limit, or a field too long to hold    431
//   body above the limit (declared or while it arrives)          413
// Blank lines before a request line are skipped.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

class RequestReader {
 public:
  enum class Event {
    kNeedMore,    // every byte so far is taken; feed more
    kHeaderDone,  // the header is complete and passed the checks; the body
                  // (if any) follows. Reported once per request.
    kComplete,    // a whole request: take it with Take()
    kRefused,     // reply with RefusalStatus() and close
  };

  RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  /// Adds bytes read from the connection. Fails (false) when they do not fit
  /// in the bounded buffer; the request is then refused (431 while the header
  /// is read, 400 after).
  bool Feed(std::string_view data);
  /// Parses what was fed. After kHeaderDone call Next again; after kComplete
  /// call Take, then Next for a pipelined request; kRefused is final.
  Event Next();

  /// The request completed, with its path and query split from the target;
  /// the reader is then ready for the next request on the connection (bytes
  /// fed already are kept).
  Request Take(const std::string& remoteAddr);

  int RefusalStatus() const noexcept { return refusal_; }
  /// The version of the request being read, 10 or 11 (11 before its line).
  unsigned Version() const noexcept;
  /// The complete request's header asked to keep the connection open.
  bool KeepAlive() const noexcept;
  /// The header asked for "100-continue" and the body is still to come.
  bool ExpectsContinue() const noexcept;
  /// The declared Content-Length, or 0 (chunked or none).
  size_t DeclaredBodyBytes() const noexcept;
  /// Whether anything of the current request has been fed (besides blank
  /// lines before it).
  bool Started() const noexcept;
  bool HeaderDone() const noexcept;
  /// A generous estimate of the memory the request being read holds: the
  /// unparsed bytes, the parsed fields (each a node of its own) and the body.
  size_t HeldBytes() const noexcept;
  /// Bytes fed and not yet parsed.
  size_t Buffered() const noexcept;
  /// Frees the buffer's memory while the connection is idle.
  void ShrinkBuffer();
  /// Drops the request being read and every byte fed (after a refusal).
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int refusal_ = 0;
};

/// Fills `path` and `rawQuery` of `r` from the request target (origin form,
/// absolute form or "*"); false when it is no valid target.
bool ParseTarget(std::string_view target, Request& r);

}  // namespace http
