#pragma once

// The operator's view of the daemon, switched on by QUENVAR_ADMIN_ADDR: the
// metrics registry, the metering decorators around the node client, the
// store, the relay engine and the "/relay" route, and the admin listener.
// With the variable unset every function here hands back what it was given
// and nothing else happens: the daemon sends, listens on and answers exactly
// what it does without this file.
//
// Start-up calls them on the main thread in this order:
//   InitOps()                  after the command line is parsed
//   MeterClient, MeterStore    around the node client and the store
//   MeterRelay                 around the relay server, before it becomes
//                              the relay handle
//   MeterRelayRoute            around the "/relay" handler
//   StartAdminListener()       before the "started" line; a failure to
//                              listen is fatal
//
// The metrics (besides the decorators' own):
//   quenvar_relay_balance_wei       the last balance seen; older than 5 s, a
//                                   scrape starts a refresh it does not wait for
//   quenvar_gas_price_wei           the relay's current gas price
//   quenvar_nonce_counter           the nonce the relay expects to use next
//   quenvar_ready, quenvar_removed  the two flags, 0 or 1
//   quenvar_build_info{version}     1

#include <memory>
#include <string>

#include "Quenvar/metering_relay.h"
#include "Quenvar/metering_store.h"
#include "http/handler.h"
#include "librelay/narv_ethclient/iclient.h"
#include "librelay/relay_server/irelay.h"
#include "librelay/txstore/tx_store.h"

namespace quenvar {

/// True once InitOps found QUENVAR_ADMIN_ADDR set.
bool OpsEnabled();

/// Reads QUENVAR_ADMIN_ADDR; when set, makes the registry and the gauges.
void InitOps();

std::shared_ptr<ethclient::IClient> MeterClient(std::shared_ptr<ethclient::IClient> client);
std::shared_ptr<txstore::ITxStore> MeterStore(std::shared_ptr<txstore::ITxStore> store);
std::shared_ptr<relay::IRelay> MeterRelay(std::shared_ptr<relay::IRelay> relay);
http::Handler MeterRelayRoute(http::Handler handler);

/// Binds the admin listener and serves it on a thread of its own. Logs
/// "Admin listener on " and the address; a listen error is a fatal line.
void StartAdminListener();

}  // namespace quenvar
