/*
 * Counts "/relay" requests by how they ended and, separately, times the route's handler. Count
 * turns the reported end into an outcome and reason through LabelOf, which asks RefusalReason
 * about engine errors, and looks the pair up among the counters registered by the constructor.
 * After construction the map is only read, so request threads can look up counters in it
 * concurrently.
 */
#include "Quenvar/relay_request_metrics.h"

#include <chrono>
#include <utility>

namespace quenvar {

namespace {

// Each pair LabelOf can return needs an entry here, since Count drops a pair it does not find.
const RelayOutcome kAllOutcomes[] = {
    {"relayed", ""},
    {"refused", "hub"},
    {"refused", "fee"},
    {"refused", "gas_price"},
    {"refused", "nonce_bound"},
    {"refused", "can_relay"},
    {"refused", "deposit"},
    {"refused", "encoded_function"},
    {"engine_error", ""},
    {"decoding_failure", ""},
    {"unavailable", "not_ready"},
    {"unavailable", "no_balance"},
    {"unavailable", "no_gas_price"},
    {"unavailable", "balance_query"},
    {"not_post", ""},
    {"other", ""},
};

metrics::Labels LabelsOf(const RelayOutcome& o) {
  metrics::Labels labels{{"outcome", o.outcome}};
  // Without a reason the label is left out altogether, not exported as an empty one.
  if (!o.reason.empty()) labels.emplace_back("reason", o.reason);
  return labels;
}

}  // namespace

std::string RefusalReason(base::ErrorKind kind) {
  using base::ErrorKind;
  switch (kind) {
    case ErrorKind::kWrongHub:
      return "hub";
    case ErrorKind::kUnacceptableFee:
      return "fee";
    case ErrorKind::kUnacceptableGasPrice:
      return "gas_price";
    case ErrorKind::kUnacceptableNonceBound:
      return "nonce_bound";
    case ErrorKind::kCanRelayRefused:
      return "can_relay";
    case ErrorKind::kDepositTooLow:
      return "deposit";
    case ErrorKind::kInvalidEncodedFunction:
      return "encoded_function";
    // LabelOf takes the empty string to mean no refusal, so a new refusal kind without a case here
    // is counted as engine_error.
    default:
      return "";
  }
}

RelayOutcome LabelOf(const RelayRouteOutcome& o) {
  switch (o.end) {
    case RelayRouteEnd::kNotReady:
      return {"unavailable", "not_ready"};
    case RelayRouteEnd::kBalanceQueryFailed:
      return {"unavailable", "balance_query"};
    case RelayRouteEnd::kNoBalance:
      return {"unavailable", "no_balance"};
    case RelayRouteEnd::kNoGasPrice:
      return {"unavailable", "no_gas_price"};
    case RelayRouteEnd::kNotPost:
      return {"not_post", ""};
    case RelayRouteEnd::kDecodingFailure:
      return {"decoding_failure", ""};
    case RelayRouteEnd::kEngineFailed:
      // For example, kUnacceptableFee gives "fee" and so refused with that reason, while
      // kUnspecified gives an empty string and falls through to engine_error.
      if (std::string reason = RefusalReason(o.engineError); !reason.empty()) {
        return {"refused", reason};
      }
      return {"engine_error", ""};
    case RelayRouteEnd::kRelayed:
      return {"relayed", ""};
    case RelayRouteEnd::kNoTransaction:
      break;
  }
  return {"other", ""};
}

RelayRequestMetrics::RelayRequestMetrics(metrics::Registry& registry) {
  for (const auto& o : kAllOutcomes) {
    // The registry owns the counters and the map only points at them, keyed by the same pair that
    // Count builds.
    counters_[{o.outcome, o.reason}] = &registry.AddCounter(
        "quenvar_relay_requests_total", "Requests to \"/relay\" by outcome.", LabelsOf(o));
  }
  latency_ =
      &registry.AddHistogram("quenvar_relay_request_duration_seconds",
                             "Time to answer a request to \"/relay\".", metrics::LatencyBuckets());
}

void RelayRequestMetrics::Count(const RelayRouteOutcome& outcome) {
  RelayOutcome o = LabelOf(outcome);
  auto it = counters_.find({o.outcome, o.reason});
  // Uses find because operator[] would insert a null pointer for an unknown pair and change the
  // map while other threads read it.
  if (it != counters_.end()) it->second->Inc();
}

http::Handler RelayRequestMetrics::Timed(http::Handler inner) {
  // Captures the histogram pointer, not this, so the handler depends only on the registry staying
  // alive. If inner throws, no duration is recorded.
  return [inner = std::move(inner), latency = latency_](http::ResponseWriter& w,
                                                        const http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    inner(w, r);
    latency->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace quenvar
