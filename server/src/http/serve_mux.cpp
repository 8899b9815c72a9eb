/*
 * Routes requests to handlers by path and writes plain-text error replies. Dispatch and Match both
 * look up through Find, which holds the lock shared, while Handle takes it exclusively to add a
 * route. A bad registration ends the process instead of returning an error.
 */
#include "http/serve_mux.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace http {
namespace {

[[noreturn]] void Misuse(const char* what, const std::string& pattern) {
  std::fprintf(stderr, "http: %s: %s\n", what, pattern.c_str());
  std::abort();
}

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The headers are set first because the status fixes which ones are sent.
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const Request&) {
  Error(w, "404 page not found", 404);
}

void ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') Misuse("invalid pattern", pattern);
  if (!handler) Misuse("nil handler", pattern);
  std::unique_lock lock(mu_);
  // emplace leaves an existing entry alone and reports false, which is how a duplicate shows.
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    Misuse("multiple registrations for", pattern);
  }
}

const Handler* ServeMux::Find(std::string_view path) const {
  std::shared_lock lock(mu_);
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  const Handler* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    // back() needs a non-empty pattern, which Handle ensures. For "/static/img/x", "/static/" (8)
    // and "/static/img/" (12) both match, and the longer wins.
    if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

Handler ServeMux::Match(std::string_view path) const {
  const Handler* handler = Find(path);
  return handler ? *handler : Handler(NotFound);
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // Called in place, not copied: a route is never removed, and a map's
  // entries stay where they are as others are added.
  if (const Handler* handler = Find(r.path)) {
    (*handler)(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace http
