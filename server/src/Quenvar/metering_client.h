#pragma once

// A node client that counts every node request by its JSON-RPC method and
// outcome and times it, then passes it to the client it wraps unchanged:
//
//   quenvar_node_requests_total{method="eth_getBalance",outcome="ok"}
//   quenvar_node_request_duration_seconds{method="eth_getBalance"}
//
// Outcomes: "ok"; "not_found" for the node's empty answer to a receipt or a
// block that does not exist yet (the client's "not found" error); "error".

#include <memory>

#include "librelay/narv_ethclient/iclient.h"
#include "metrics/registry.h"

namespace quenvar {

/// Wraps `inner`; the metrics live in `registry`, which must outlive the
/// client.
std::shared_ptr<ethclient::IClient> NewMeteringClient(std::shared_ptr<ethclient::IClient> inner,
                                                      metrics::Registry& registry);

}  // namespace quenvar
