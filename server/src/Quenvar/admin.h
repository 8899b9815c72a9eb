#pragma once

// The admin listener: a second HTTP listener, apart from the relay's public
// port, for the operator's monitoring. Off unless QUENVAR_ADMIN_ADDR names an
// address ("127.0.0.1:9464"; ":9464" for every interface). Its routes, for
// any method:
//
//   /healthz  200 "ok" while the daemon serves at all: the relay's listener
//             is up and the pending transaction store is open and readable;
//             503 and the reason otherwise.
//   /readyz   200 "ready" while the relay serves relay requests (`ready` set,
//             `removed` not); 503 and one line saying what it waits for:
//             "waiting for stake", "waiting for funding", "waiting for
//             registration", "waiting for a gas price", or "removed".
//   /metrics  the Prometheus text exposition of the daemon's metrics.
//
// Every other path gets the not-found reply. Bodies end in a line end.

#include <functional>
#include <memory>
#include <string>

#include "Quenvar/metering_relay.h"
#include "Quenvar/metering_store.h"
#include "http/handler.h"
#include "metrics/registry.h"

namespace quenvar {

/// The environment variable naming the admin listener's address.
inline constexpr const char* kAdminAddrEnv = "QUENVAR_ADMIN_ADDR";

/// What the admin routes read. Every member must stay valid while the
/// handler serves; null members count as not (yet) there.
struct AdminSources {
  metrics::Registry* registry = nullptr;
  std::shared_ptr<MeteringRelay> relay;
  std::shared_ptr<MeteringStore> store;
  /// True while the relay's own listener is bound.
  std::function<bool()> listenerUp;
  std::function<bool()> ready;
  std::function<bool()> removed;
};

/// The admin routes as one handler (a router of their own, not the relay's).
http::Handler NewAdminHandler(AdminSources sources);

}  // namespace quenvar
