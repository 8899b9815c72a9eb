#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

/// A path router. A pattern names a fixed path ("/relay" matches the path
/// "/relay" only) or, ending in "/", a subtree ("/static/" matches every
/// path below it); the exact pattern wins, then the longest subtree. A path
/// that matches no pattern gets the not-found reply. Patterns may be added
/// while requests are served.
class ServeMux {
 public:
  /// Registers the handler for the pattern. An empty pattern, one not
  /// starting with "/", a pattern given twice or a null handler is a
  /// programming error and aborts.
  void Handle(const std::string& pattern, Handler handler);

  /// Dispatches the request by its path.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  /// The handler for the path; NotFound when no pattern matches.
  Handler Match(std::string_view path) const;

 private:
  // The registered handler for the path, or null.
  const Handler* Find(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace http
