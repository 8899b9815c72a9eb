#pragma once

// How one request to "/relay" ended, as the route's own handlers know it:
// the readiness gate and the request handler report it, on the request's
// thread, to an observer the daemon gives them (the request metering). Only
// kinds travel: no reply body or error text is read to learn it.

#include <functional>

#include "base/error.h"

namespace quenvar {

enum class RelayRouteEnd {
  kNotReady,            ///< the gate: not ready, or removed
  kBalanceQueryFailed,  ///< the gate: the balance query failed
  kNoBalance,           ///< the gate: the balance is 0
  kNoGasPrice,          ///< the gate: no gas price yet
  kNotPost,             ///< past the gate, a method other than POST: empty reply
  kDecodingFailure,     ///< the body is no valid relay request
  kEngineFailed,        ///< the engine returned an error (see `engineError`)
  kRelayed,             ///< the engine sent a transaction and reported no error
  kNoTransaction,       ///< the engine reported neither an error nor a transaction
};

struct RelayRouteOutcome {
  RelayRouteEnd end = RelayRouteEnd::kNotReady;
  /// With kEngineFailed: the kind of the engine's error.
  base::ErrorKind engineError = base::ErrorKind::kUnspecified;
};

/// Told how each request ended; null when nobody listens.
using RelayRouteObserver = std::function<void(const RelayRouteOutcome&)>;

}  // namespace quenvar
