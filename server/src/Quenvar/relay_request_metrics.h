#pragma once

// Metering of the "/relay" route: a handler that wraps the route's whole
// handler (the readiness gate and the request handler behind it), times each
// request and counts it by outcome:
//
//   quenvar_relay_requests_total{outcome="relayed"}
//   quenvar_relay_requests_total{outcome="refused",reason="fee"}
//   quenvar_relay_request_duration_seconds
//
// Outcomes and reasons:
//   relayed                  the engine sent a relayCall transaction
//   refused, reason          the engine refused it by its terms or the hub's:
//                            hub, fee, gas_price, nonce_bound, can_relay,
//                            deposit, encoded_function
//   engine_error             any other engine failure (node, signing,
//                            sending, storing)
//   decoding_failure         the body is no valid relay request
//   unavailable, reason      the gate refused it: not_ready, no_balance,
//                            no_gas_price, balance_query (the balance query
//                            failed)
//   not_post                 a method other than POST (pre-flight), empty reply
//   other                    none of these (a reply that could not be encoded)
//
// Classifying needs the metering relay (MeteringRelay) as the relay handle:
// it reports on the request's thread what the engine answered.

#include <string>
#include <string_view>

#include "Quenvar/metering_relay.h"
#include "http/handler.h"
#include "metrics/registry.h"

namespace quenvar {

/// One request's outcome label and, for "refused" and "unavailable", its
/// reason (empty otherwise).
struct RelayOutcome {
  std::string outcome;
  std::string reason;
  friend bool operator==(const RelayOutcome&, const RelayOutcome&) = default;
};

/// The refusal reason for an error text of the engine; empty for a text that
/// is no refusal.
std::string RefusalReason(std::string_view engineError);

/// The outcome of a request from its method, what the engine did and the
/// reply body.
RelayOutcome ClassifyRelayRequest(std::string_view method, const RelayRequestProbe& probe,
                                  std::string_view replyBody);

/// Wraps the "/relay" handler; the metrics live in `registry`, which must
/// outlive the handler. Every outcome's counter exists from the start, at 0.
http::Handler MeterRelayRequests(http::Handler inner, metrics::Registry& registry);

}  // namespace quenvar
