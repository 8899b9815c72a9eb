#pragma once

#include "librelay/relay_server/relay_params.h"

namespace quenvar {

/// Loads the relay's key, builds the node client, the pending transaction
/// store and the relay server, and sets the relay handle. Every failure is
/// a fatal log line (exit status 1).
void configRelay(const relay::RelayParams& params);

}  // namespace quenvar
