#include "Quenvar/handlers.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Quenvar/state.h"
#include "Quenvar/version.h"
#include "base/quote.h"
#include "eth/bytes.h"
#include "librelay/relay_server/wire/get_eth_addr_response.h"
#include "librelay/relay_server/wire/relay_request_json.h"
#include "librelay/relay_server/wire/reply_json.h"
#include "utils/log.h"

namespace quenvar {

namespace {

void Report(const RelayRouteObserver& observe, RelayRouteEnd end,
            base::ErrorKind engineError = base::ErrorKind::kUnspecified) {
  if (observe) observe(RelayRouteOutcome{end, engineError});
}

constexpr std::string_view kAllowedHeaders =
    "Content-Type, Authorization, Content-Length, X-Requested-With";

void SetCorsHeaders(http::ResponseWriter& w, std::string_view methods) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
  w.Header().Set("Access-Control-Allow-Methods", std::string(methods));
}

void SendError(http::ResponseWriter& w, std::string_view text) {
  w.Write(relay::EncodeErrorReply(text));
}

// Logs the reason as a line of its own and answers with it.
void Refuse(http::ResponseWriter& w, std::string_view reason) {
  LOG(reason);
  SendError(w, reason);
}

// The body as the log shows it: its decimal byte values in brackets, at
// most the first KiB of them, then how many bytes were left out; so no
// request adds more than a few KiB to the log.
std::string BodyForLog(std::string_view body) {
  const std::string_view head = body.substr(0, base::kMaxLogTextBytes);
  std::string text = utils::FormatByteList(eth::AsBytes(head));
  if (head.size() < body.size()) {
    text += fmt::format("... ({} more bytes)", body.size() - head.size());
  }
  return text;
}

void serveGetEthAddr(const DaemonState& state, http::ResponseWriter& w) {
  SetCorsHeaders(w, "GET, OPTIONS");
  relay::GetEthAddrResponse reply;
  reply.RelayServerAddress = state.relay->Address();
  reply.MinGasPrice = state.relay->GasPrice();
  reply.Ready = state.ReadyToServe();
  reply.Version = std::string(kVersion);
  // The encoding cannot fail: every field has a JSON form.
  std::string body = relay::EncodeGetEthAddrResponse(reply);
  LOGF("address {} sent", reply.RelayServerAddress);
  w.Write(body);
}

}  // namespace

http::Handler getEthAddrHandler(const DaemonState& state) {
  return [&state](http::ResponseWriter& w, const http::Request&) { serveGetEthAddr(state, w); };
}

http::Handler assureRelayReady(const DaemonState& state, http::Handler next,
                               RelayRouteObserver observe) {
  return [&state, next = std::move(next), observe = std::move(observe)](http::ResponseWriter& w,
                                                                        const http::Request& r) {
    SetCorsHeaders(w, "GET, POST, OPTIONS");
    if (!state.ReadyToServe()) {
      Refuse(w, "Relay not staked and registered yet");
      Report(observe, RelayRouteEnd::kNotReady);
      return;
    }
    next(w, r);
  };
}

namespace {

// The checks of a request past readiness that come before all others, in
// this order: the balance query's failure (its text), a zero balance, no
// gas price yet. A refusal is logged and its end kept in `refused`; a
// request that passes logs the balance, the price and that its handling
// starts.
base::Error JudgeFunds(const DaemonState& state, const base::Result<eth::BigInt>& balance,
                       std::optional<RelayRouteEnd>& refused) {
  // Written together when the judgment ends: one write for its lines.
  utils::LogBatch lines;
  if (balance.err) {
    LOG_INTO(lines, balance.err);
    refused = RelayRouteEnd::kBalanceQueryFailed;
    return balance.err;
  }
  if (balance.value() == 0) {
    constexpr std::string_view kWaiting = "Waiting for funding...";
    LOG_INTO(lines, kWaiting);
    refused = RelayRouteEnd::kNoBalance;
    return base::Error(std::string(kWaiting));
  }
  LOG_INTO(lines, "Relay balance:", balance.value());
  eth::BigInt gasPrice = state.relay->GasPrice();
  if (gasPrice == 0) {
    constexpr std::string_view kWaiting = "Waiting for gasPrice...";
    LOG_INTO(lines, kWaiting);
    refused = RelayRouteEnd::kNoGasPrice;
    return base::Error(std::string(kWaiting));
  }
  LOG_INTO(lines, "Relay received gasPrice::", gasPrice);
  LOG_INTO(lines, "Handling relay request...");
  return {};
}

// Every way out reports how the request ended. The balance is judged before
// anything else: by the engine, which asks it with the hub's view calls
// unless a fresh shared answer is at hand, or here, alone (shared for
// relay::kBalanceShareTime), for a request that does not reach the engine.
void serveRelay(const DaemonState& state, const RelayRouteObserver& observe,
                http::ResponseWriter& w, const http::Request& r) {
  std::optional<RelayRouteEnd> refused;
  const relay::BalanceGate judge = [&state, &refused](const base::Result<eth::BigInt>& balance) {
    return JudgeFunds(state, balance, refused);
  };
  const auto refuse = [&](const base::Error& err) {
    SendError(w, err.Message());
    Report(observe, *refused);
  };
  if (r.method != "POST") {
    // A cross-origin pre-flight gets the headers and an empty reply; it
    // costs the node nothing.
    if (r.method == "OPTIONS") {
      LOG("Handling relay request...");
    } else if (base::Error err = judge(state.relay->Balance())) {
      refuse(err);
      return;
    }
    w.WriteHeader(200);
    Report(observe, RelayRouteEnd::kNotPost);
    return;
  }
  // The server has read the whole body, within its size limit, before the
  // handler runs, so there is no read error to meet here.
  relay::RelayTransactionRequest request;
  if (base::Error err = relay::DecodeRelayTransactionRequest(r.body, request)) {
    if (base::Error refusal = judge(state.relay->Balance())) {
      refuse(refusal);
      return;
    }
    LOG("Invalid json", BodyForLog(r.body), base::LogText(err.Message()));
    SendError(w, err.Message());
    Report(observe, RelayRouteEnd::kDecodingFailure);
    return;
  }
  auto signedTx = state.relay->CreateRelayTransaction(std::move(request), judge);
  if (refused) {
    refuse(signedTx.err);
    return;
  }
  if (signedTx.err) {
    LOG("Failed to relay");
    SendError(w, signedTx.err.Message());
    Report(observe, RelayRouteEnd::kEngineFailed, signedTx.err.Kind());
    return;
  }
  if (!signedTx.value) {
    // The engine returns a transaction whenever it reports no error.
    const std::string text = "the relay returned no transaction";
    LOG(text);
    SendError(w, text);
    Report(observe, RelayRouteEnd::kNoTransaction);
    return;
  }
  Report(observe, RelayRouteEnd::kRelayed);
  base::Result<std::string> body = relay::EncodeSignedTransaction(*signedTx.value);
  if (body.err) {
    LOG(body.err);
    SendError(w, body.err.Message());
    return;
  }
  w.Write(body.value());
}

}  // namespace

http::Handler relayHandler(const DaemonState& state, RelayRouteObserver observe) {
  return [&state, observe = std::move(observe)](http::ResponseWriter& w, const http::Request& r) {
    serveRelay(state, observe, w, r);
  };
}

}  // namespace quenvar
