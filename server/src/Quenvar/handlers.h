#pragma once

// The relay's two HTTP routes. "/getaddr" tells a client who the relay is,
// the gas price it asks and whether it relays now; "/relay" takes one relay
// request as JSON, hands it to the engine and answers with the signed
// transaction or an error object. Every reply has status 200; the bodies are
// compact JSON and carry no content type of their own (the server labels
// them as plain text). The handlers keep no state: they read the relay
// handle and the `ready` and `removed` flags of the daemon's state
// (Quenvar/state.h) only, which must outlive them.

#include "Quenvar/relay_route_outcome.h"
#include "Quenvar/state.h"
#include "http/handler.h"

namespace quenvar {

/// "/getaddr": the relay's address, its current gas price (0 before the
/// first refresh), whether it serves, and the version, whatever the method.
http::Handler getEthAddrHandler(const DaemonState& state);

/// The readiness gate of "/relay": sets the route's cross-origin headers and
/// passes the request to `next` only while the relay is ready and not
/// removed; otherwise answers with the reason as an error object, reported
/// to `observe` (when not null).
http::Handler assureRelayReady(const DaemonState& state, http::Handler next,
                               RelayRouteObserver observe = nullptr);

/// "/relay" behind the gate. First of all its checks, before any reply or
/// log line of the request's own: the relay's balance must be known and
/// above 0, and a gas price known; otherwise the reason is the answer. The
/// engine judges the balance for a request it is handed, asking the node
/// for it together with the hub's view calls when no fresh shared answer is
/// at hand (no round trip of its own); a request that does not reach the
/// engine has it asked alone. Then a POST body is decoded as a relay request
/// and handed to the engine; any other method gets an empty reply, an
/// OPTIONS pre-flight without the balance and gas price checks. How each
/// request ended is reported to `observe` (when not null).
http::Handler relayHandler(const DaemonState& state, RelayRouteObserver observe = nullptr);

}  // namespace quenvar
