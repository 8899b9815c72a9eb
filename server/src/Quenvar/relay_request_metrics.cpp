#include "Quenvar/relay_request_metrics.h"

#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace quenvar {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The gate's refusals as they reach the client.
constexpr std::string_view kNotReadyReply = R"({"error":"Relay not staked and registered yet"})";
constexpr std::string_view kNoBalanceReply = R"({"error":"Waiting for funding..."})";
constexpr std::string_view kNoGasPriceReply = R"({"error":"Waiting for gasPrice..."})";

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
  if (!o.reason.empty()) labels.emplace_back("reason", o.reason);
  return labels;
}

struct RouteMetrics {
  std::map<std::pair<std::string, std::string>, metrics::Counter*> counters;
  metrics::Histogram* latency = nullptr;
};

}  // namespace

std::string RefusalReason(std::string_view e) {
  if (StartsWith(e, "Wrong hub address.\nRelay server's hub address: ")) return "hub";
  if (e == "Unacceptable fee") return "fee";
  if (e == "Unacceptable gasPrice") return "gas_price";
  if (e == "Unacceptable RelayMaxNonce") return "nonce_bound";
  if (StartsWith(e, "canRelay() view function returned error code=")) return "can_relay";
  if (StartsWith(e, "Recipient balance too low: ")) return "deposit";
  if (StartsWith(e, "Invalid EncodedFunction:")) return "encoded_function";
  return "";
}

RelayOutcome ClassifyRelayRequest(std::string_view method, const RelayRequestProbe& probe,
                                  std::string_view replyBody) {
  if (probe.engineCalled) {
    if (probe.engineError.empty()) return {probe.engineSent ? "relayed" : "other", ""};
    std::string reason = RefusalReason(probe.engineError);
    if (!reason.empty()) return {"refused", reason};
    return {"engine_error", ""};
  }
  // The gate's checks, in its order.
  if (!probe.balanceCalled && replyBody == kNotReadyReply) return {"unavailable", "not_ready"};
  if (probe.balanceFailed) return {"unavailable", "balance_query"};
  if (replyBody == kNoBalanceReply) return {"unavailable", "no_balance"};
  if (replyBody == kNoGasPriceReply) return {"unavailable", "no_gas_price"};
  // Past the gate: only a POST reaches the decoder, and a decoding failure is
  // the one error reply left before the engine.
  if (method != "POST") return {"not_post", ""};
  if (StartsWith(replyBody, R"({"error":)")) return {"decoding_failure", ""};
  return {"other", ""};
}

http::Handler MeterRelayRequests(http::Handler inner, metrics::Registry& registry) {
  auto m = std::make_shared<RouteMetrics>();
  for (const auto& o : kAllOutcomes) {
    m->counters[{o.outcome, o.reason}] = &registry.AddCounter(
        "quenvar_relay_requests_total", "Requests to \"/relay\" by outcome.", LabelsOf(o));
  }
  m->latency =
      &registry.AddHistogram("quenvar_relay_request_duration_seconds",
                             "Time to answer a request to \"/relay\".", metrics::LatencyBuckets());
  return [inner = std::move(inner), m](http::ResponseWriter& w, const http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    RelayRequestProbe probe;
    {
      ScopedRelayProbe scope(probe);
      inner(w, r);
    }
    m->latency->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    RelayOutcome o = ClassifyRelayRequest(r.method, probe, w.Body());
    auto it = m->counters.find({o.outcome, o.reason});
    if (it != m->counters.end()) it->second->Inc();
  };
}

}  // namespace quenvar
