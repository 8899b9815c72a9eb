#pragma once

// A TCP proxy on 127.0.0.1 for the benchmarks that put a node at a distance:
// every chunk of bytes is held `delay` before it is passed on, in each
// direction, so one request and its answer cost two delays, as over a wide
// network. It counts the HTTP requests that pass (each "POST " that starts a
// chunk sent by a client): one per round trip of a client that waits for
// each answer. Kept apart from the benchmarks' other headers: the socket
// header's bind() clashes with the binding's namespace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace bench {

class DelayProxy {
 public:
  /// Forwards to 127.0.0.1:`targetPort`.
  explicit DelayProxy(uint16_t targetPort);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t Port() const;
  /// The delay of each direction, for chunks read from now on.
  void SetDelay(std::chrono::milliseconds delay);
  /// HTTP requests passed on so far.
  uint64_t Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bench
