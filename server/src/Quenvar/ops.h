#pragma once

// The operator's view of the daemon, switched on by QUENVAR_ADMIN_ADDR: the
// metrics registry, the metering decorators around the node client, the
// store, the relay engine and the "/relay" route, and the admin listener.
// With the variable unset every function here hands back what it was given
// and nothing else happens: the daemon sends, listens on and answers exactly
// what it does without this file.
//
// The daemon owns one Ops and, during its start-up on the main thread, calls
//   MeterClient, MeterStore    around the node client and the store
//   MeterRelay                 around the relay server, before it becomes
//                              the relay handle
//   MeterRelayRoute            around the "/relay" handler, which reports
//                              to RequestObserver
//   StartAdminListener(up)     before the "started" line; a failure to
//                              listen is fatal
//
// The metrics (besides the decorators' own):
//   quenvar_relay_balance_wei       the last balance seen; older than 5 s, a
//                                   scrape starts a refresh it does not wait for
//   quenvar_gas_price_wei           the relay's current gas price
//   quenvar_nonce_counter           the nonce the relay expects to use next
//   quenvar_ready, quenvar_removed  the two flags, 0 or 1
//   quenvar_build_info{version}     1

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Quenvar/metering_relay.h"
#include "Quenvar/metering_store.h"
#include "Quenvar/relay_request_metrics.h"
#include "Quenvar/relay_route_outcome.h"
#include "Quenvar/state.h"
#include "http/handler.h"
#include "http/server.h"
#include "librelay/narv_ethclient/iclient.h"
#include "librelay/relay_server/irelay.h"
#include "librelay/txstore/tx_store.h"
#include "metrics/registry.h"

namespace quenvar {

class Ops {
 public:
  /// Reads QUENVAR_ADMIN_ADDR; when set, makes the registry and the gauges,
  /// which read the flags of `state` (it must outlive this object).
  explicit Ops(const DaemonState& state);
  /// Closes the admin listener and waits for its threads.
  ~Ops();
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  /// True when QUENVAR_ADMIN_ADDR was set.
  bool Enabled() const { return !addr_.empty(); }

  std::shared_ptr<ethclient::IClient> MeterClient(std::shared_ptr<ethclient::IClient> client);
  std::shared_ptr<txstore::ITxStore> MeterStore(std::shared_ptr<txstore::ITxStore> store);
  std::shared_ptr<relay::IRelay> MeterRelay(std::shared_ptr<relay::IRelay> relay);
  http::Handler MeterRelayRoute(http::Handler handler);
  /// What the "/relay" route's handlers report each request's end to; null
  /// while off.
  RelayRouteObserver RequestObserver();

  /// Binds the admin listener and serves it on a thread of its own. Logs
  /// "Admin listener on " and the address; a listen error is a fatal line.
  /// `listenerUp` tells whether the relay's own listener is bound.
  void StartAdminListener(std::function<bool()> listenerUp);

 private:
  const DaemonState& state_;
  std::string addr_;  // empty: off
  metrics::Registry registry_;
  std::shared_ptr<MeteringStore> store_;
  std::shared_ptr<MeteringRelay> relay_;
  std::unique_ptr<RelayRequestMetrics> requests_;
  std::shared_ptr<http::Server> admin_;
  std::thread adminThread_;  // serves admin_
};

}  // namespace quenvar
