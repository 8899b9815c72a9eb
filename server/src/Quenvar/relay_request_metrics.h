#pragma once

// Metering of the "/relay" route: a handler that wraps the route's whole
// handler (the readiness gate and the request handler behind it) times each
// request, and the route's observer counts it by outcome:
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
// The gate and the request handler report each request's end
// (RelayRouteOutcome); the engine's refusals are told apart by their error
// kind, never by a text.

#include <map>
#include <string>
#include <utility>

#include "Quenvar/relay_route_outcome.h"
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

/// The refusal reason for the kind of an engine's error; empty for a kind
/// that is no refusal.
std::string RefusalReason(base::ErrorKind kind);

/// The outcome label (and reason) of a request's end.
RelayOutcome LabelOf(const RelayRouteOutcome& outcome);

/// The route's metrics; they live in `registry`, which must outlive them.
/// Every outcome's counter exists from the start, at 0.
class RelayRequestMetrics {
 public:
  explicit RelayRequestMetrics(metrics::Registry& registry);
  RelayRequestMetrics(const RelayRequestMetrics&) = delete;
  RelayRequestMetrics& operator=(const RelayRequestMetrics&) = delete;

  /// Counts one request's end (the route's observer).
  void Count(const RelayRouteOutcome& outcome);
  /// Wraps the route's whole handler and times each request.
  http::Handler Timed(http::Handler inner);

 private:
  std::map<std::pair<std::string, std::string>, metrics::Counter*> counters_;
  metrics::Histogram* latency_ = nullptr;
};

}  // namespace quenvar
