// Relay request processing: a client's request is checked against the
// relay's own terms (steps 1 to 4, no node call), then against the hub (view
// calls only), and only then sent as a relayCall transaction at the relay's
// expense. The hub does all gas and fee arithmetic; the relay compares.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "contract/call_batch.h"
#include "eth/hex.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {
namespace {

// The request's fields as the refusal of a non-zero canRelay status lists
// them, with no separators at all.
std::string CanRelayParams(const RelayTransactionRequest& r) {
  std::string text;
  text += "EncodedFunction:" + r.EncodedFunction;
  text += "From:" + eth::Checksum(r.From);
  text += "To:" + eth::Checksum(r.To);
  text += "GasPrice:" + eth::ToDecimal(r.GasPrice);
  text += "GasLimit:" + eth::ToDecimal(r.GasLimit);
  text += "Nonce:" + eth::ToDecimal(r.RecipientNonce);
  text += "Fee:" + eth::ToDecimal(r.RelayFee);
  text += "AppData:" + eth::Hex(r.ApprovalData);
  text += "Sig:" + eth::Hex(r.Signature);
  return text;
}

// Logs a refusal's message and returns it as the error.
base::Error Refuse(base::ErrorKind kind, std::string message) {
  base::Error err(kind, std::move(message));
  LOG(err);
  return err;
}

// View calls are made as the relay, at the latest block.
bind::CallOptions AsRelay(const eth::Address& relay) {
  bind::CallOptions opts;
  opts.Pending = false;
  opts.From = relay;
  return opts;
}

// A refusal on the relay's own terms, logged only once the relay's balance
// has been judged, so that a refusal of the gate comes first in the log too.
struct TermsRefusal {
  base::Error err;
  std::string detail;       // logged after the message, when not empty
  bool asCanRelay = false;  // also logged as canRelay's failure

  void Log() const {
    if (!detail.empty()) {
      LOG(err, base::LogText(detail));
    } else {
      LOG(err);
    }
    if (asCanRelay) LOG("canRelay failed in server", err);
  }
};

// The request against the relay's terms, with no node call: the first
// failing check, if any.
std::optional<TermsRefusal> CheckTerms(const RelayTransactionRequest& request,
                                       const RelayParams& params, const eth::BigInt* price) {
  // The request must name the hub this relay serves.
  if (request.RelayHubAddress != params.RelayHubAddress) {
    return TermsRefusal{base::Error(base::ErrorKind::kWrongHub,
                                    fmt::format("Wrong hub address.\nRelay server's hub address: "
                                                "{}, request's hub address: {}\n",
                                                eth::Checksum(params.RelayHubAddress),
                                                eth::Checksum(request.RelayHubAddress))),
                        "", false};
  }
  // The fee offered must reach the relay's own; an equal one is accepted.
  if (request.RelayFee < params.Fee) {
    return TermsRefusal{base::Error(base::ErrorKind::kUnacceptableFee, "Unacceptable fee"), "",
                        false};
  }
  // Before the first gas price refresh every request is refused.
  if (!price || *price > request.GasPrice) {
    return TermsRefusal{
        base::Error(base::ErrorKind::kUnacceptableGasPrice, "Unacceptable gasPrice"), "", false};
  }
  // The nonce bound, against the counter read once without the lock: a
  // send in progress may advance it a moment later, and the nonce finally
  // used is not compared again.
  if (request.RelayMaxNonce < nonceCounter.load()) {
    return TermsRefusal{
        base::Error(base::ErrorKind::kUnacceptableNonceBound, "Unacceptable RelayMaxNonce"),
        eth::ToDecimal(request.RelayMaxNonce), false};
  }
  return std::nullopt;
}

}  // namespace

base::Partial<std::optional<eth::Transaction>> RelayServer::CreateRelayTransaction(
    RelayTransactionRequest request, const BalanceGate& gate) {
  // The gate judges the balance before anything of the request is
  // reported: at once when a fresh shared answer is at hand; otherwise as
  // asked with the hub's view calls, or alone when the request fails the
  // relay's own terms and no view call is made.
  bool balanceDue = false;
  if (gate) {
    if (auto fresh = balance_.Fresh()) {
      if (base::Error err = gate(*fresh)) return err;
    } else {
      balanceDue = true;
    }
  }
  // The relay's own terms, read with the gas price read once; then the
  // call data, decoded once for the view calls and the send.
  const auto price = gasPrice_.Load();
  std::optional<TermsRefusal> refusal = CheckTerms(request, params_, price.get());
  IgnoredHex ignored;
  base::Result<eth::Bytes> callData = eth::Bytes{};
  if (!refusal) {
    callData = DecodeEncodedFunction(request.EncodedFunction, &ignored);
    if (!callData.ok()) refusal = TermsRefusal{callData.err, "", true};
  }
  if (refusal) {
    if (balanceDue) {
      if (base::Error err = gate(Balance())) return err;
    }
    refusal->Log();
    return refusal->err;
  }
  // The hub's four view calls go to the node together, in one round trip
  // (with the balance query when it is due); their results are judged in
  // this order, so the first failing check is the one reported, whatever
  // else failed beside it.
  const eth::Address relay = Address();
  bind::CallBatch views(hub_->IRelayHubCaller::contract, AsRelay(relay));
  auto accepted = hub_->CanRelay(views, relay, request.From, request.To, callData.value(),
                                 request.RelayFee, request.GasPrice, request.GasLimit,
                                 request.RecipientNonce, request.Signature, request.ApprovalData);
  auto requiredGasLater = hub_->RequiredGas(views, request.GasLimit);
  auto maxChargeLater =
      hub_->MaxPossibleCharge(views, request.GasLimit, request.GasPrice, request.RelayFee);
  auto depositLater = hub_->BalanceOf(views, request.To);
  if (!balanceDue) {
    views.Run();
  } else {
    std::optional<base::Result<eth::BigInt>> balance;
    views.Run([&](const std::vector<eth::CallMsg>& msgs, const std::optional<eth::BigInt>& block) {
      const auto asked = SharedAnswer<eth::BigInt>::Clock::now();
      ethclient::BalanceAndCalls both = client_->BalanceAndCallContracts(relay, msgs, block);
      balance_.Put(both.balance, asked);
      balance = std::move(both.balance);
      return std::move(both.calls);
    });
    // No view call went out (none could be packed): the balance alone.
    if (base::Error err = gate(balance ? *balance : Balance())) return err;
  }
  // The call data ends at the first character that is not part of a hex
  // digit pair; say so, without the client's characters themselves.
  if (ignored.count > 0) {
    LOGF(
        "EncodedFunction: {} characters from offset {} are not hexadecimal digit pairs and are "
        "ignored",
        ignored.count, ignored.offset);
  }
  // The hub's acceptance: canRelay must answer 0.
  if (const auto& can = accepted.Get(); !can.ok()) {
    LOG(can.err);
    LOG("canRelay failed in server", can.err);
    return can.err;
  } else if (can.value().Status != 0) {
    std::string params = CanRelayParams(request);
    base::Error err = base::Errorf(base::ErrorKind::kCanRelayRefused,
                                   "canRelay() view function returned error code={}. params:{}",
                                   eth::ToDecimal(can.value().Status), params);
    // The line form is the message and the parameter text again; each is
    // cut to its first KiB and escaped, so a client's bytes neither forge
    // a line nor fill the log.
    LOG(base::LogText(err.Message()), base::LogText(params));
    return err;
  }
  // The gas the relay must give, the most the recipient may be charged,
  // and the recipient's deposit.
  const auto& requiredGas = requiredGasLater.Get();
  if (!requiredGas.ok()) {
    LOG(requiredGas.err);
    return requiredGas.err;
  }
  const auto& maxCharge = maxChargeLater.Get();
  if (!maxCharge.ok()) {
    LOG(maxCharge.err);
    return maxCharge.err;
  }
  const auto& deposit = depositLater.Get();
  if (!deposit.ok()) {
    LOG(deposit.err);
    return deposit.err;
  }
  // The deposit must cover the highest charge; an equal one is accepted.
  if (deposit.value() < maxCharge.value()) {
    return Refuse(base::ErrorKind::kDepositTooLow,
                  fmt::format("Recipient balance too low: {}, maxCharge: {}",
                              eth::ToDecimal(deposit.value()), eth::ToDecimal(maxCharge.value())));
  }
  LOG("Estimated max charge of relayed tx:", maxCharge.value(),
      "GasLimit of relayed tx:", requiredGas.value());
  const std::string description =
      fmt::format("Relay(from={}, to={})", eth::Checksum(request.From), eth::Checksum(request.To));
  // The relayCall itself. With limit and price both set, the binding
  // neither estimates nor asks for a price; only a required gas of 0 makes
  // it estimate.
  const uint64_t gasLimit = eth::LowUint64(requiredGas.value());
  return sendDataTransaction(
      description,
      // The call data decoded once, above, for the view calls and the send.
      [this, &request, &data = callData.value(),
       gasLimit](bind::TransactOptions txOpts) -> base::Result<eth::Transaction> {
        txOpts.GasLimit = gasLimit;
        txOpts.GasPrice = request.GasPrice;
        return hub_->RelayCall(txOpts, request.From, request.To, data, request.RelayFee,
                               request.GasPrice, request.GasLimit, request.RecipientNonce,
                               request.Signature, request.ApprovalData);
      });
}

}  // namespace relay
