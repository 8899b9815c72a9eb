// Relay request processing: a client's request is checked against the
// relay's own terms (steps 1 to 4, no node call), then against the hub (view
// calls only), and only then sent as a relayCall transaction at the relay's
// expense. The hub does all gas and fee arithmetic; the relay compares.

#include <fmt/format.h>

#include <utility>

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

}  // namespace

base::Partial<std::optional<eth::Transaction>> RelayServer::CreateRelayTransaction(
    RelayTransactionRequest request) {
  // The request must name the hub this relay serves.
  if (request.RelayHubAddress != params_.RelayHubAddress) {
    return Refuse(
        base::ErrorKind::kWrongHub,
        fmt::format(
            "Wrong hub address.\nRelay server's hub address: {}, request's hub address: {}\n",
            eth::Checksum(params_.RelayHubAddress), eth::Checksum(request.RelayHubAddress)));
  }
  // The fee offered must reach the relay's own; an equal one is accepted.
  if (request.RelayFee < params_.Fee)
    return Refuse(base::ErrorKind::kUnacceptableFee, "Unacceptable fee");
  // The gas price, read once; before the first refresh every request is
  // refused.
  if (auto price = gasPrice_.Load(); !price || *price > request.GasPrice) {
    return Refuse(base::ErrorKind::kUnacceptableGasPrice, "Unacceptable gasPrice");
  }
  // The nonce bound, against the counter read once without the lock: a
  // send in progress may advance it a moment later, and the nonce finally
  // used is not compared again.
  if (request.RelayMaxNonce < nonceCounter.load()) {
    base::Error err(base::ErrorKind::kUnacceptableNonceBound, "Unacceptable RelayMaxNonce");
    LOG(err, base::LogText(eth::ToDecimal(request.RelayMaxNonce)));
    return err;
  }
  // The hub's four view calls go to the node together, in one round trip;
  // their results are judged in this order, so the first failing check is
  // the one reported, whatever else failed beside it.
  IgnoredHex ignored;
  auto callData = DecodeEncodedFunction(request.EncodedFunction, &ignored);
  if (!callData.ok()) {
    LOG(callData.err);
    LOG("canRelay failed in server", callData.err);
    return callData.err;
  }
  // The call data ends at the first character that is not part of a hex
  // digit pair; say so, without the client's characters themselves.
  if (ignored.count > 0) {
    LOGF(
        "EncodedFunction: {} characters from offset {} are not hexadecimal digit pairs and are "
        "ignored",
        ignored.count, ignored.offset);
  }
  const eth::Address relay = Address();
  bind::CallBatch views(hub_->IRelayHubCaller::contract, AsRelay(relay));
  auto accepted = hub_->CanRelay(views, relay, request.From, request.To, callData.value(),
                                 request.RelayFee, request.GasPrice, request.GasLimit,
                                 request.RecipientNonce, request.Signature, request.ApprovalData);
  auto requiredGasLater = hub_->RequiredGas(views, request.GasLimit);
  auto maxChargeLater =
      hub_->MaxPossibleCharge(views, request.GasLimit, request.GasPrice, request.RelayFee);
  auto depositLater = hub_->BalanceOf(views, request.To);
  views.Run();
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
