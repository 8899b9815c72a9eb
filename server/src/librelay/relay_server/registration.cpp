// The relay's standing on the hub: staked by its owner, registered with its
// current terms, removed, unstaked; and its own registration transaction.

#include <fmt/format.h>

#include <utility>

#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {
namespace {

constexpr const char* kNoRegistration = "Could not receive RelayAdded() events for our relay";

// Whether the first result of an event query exists. A result that does not
// decode ends the iterator and so counts as none; later results are dropped
// unread when the iterator is destroyed.
template <typename Iterator>
base::Result<bool> HasFirstEvent(base::Result<std::unique_ptr<Iterator>> query) {
  if (!query.ok()) {
    LOG(query.err);
    return query.err;
  }
  return query.value()->Next();
}

}  // namespace

base::Result<bool> RelayServer::IsStaked() {
  bind::CallOptions opts;
  opts.From = Address();
  opts.Pending = false;
  auto relay = rhub->GetRelay(opts, Address());
  if (!relay.ok()) {
    LOG(relay.err);
    return relay.err;
  }
  const bool staked = relay.value().TotalStake != 0;
  // Several tasks ask at once; the conditional store lets exactly one of
  // them adopt the owner and log it, and never replaces a known owner.
  if (staked && OwnerAddress.Load() == eth::Address() &&
      OwnerAddress.StoreIf(eth::Address(), relay.value().Owner)) {
    LOG("Got staked for the first time, setting owner");
    LOG("Owner is", relay.value().Owner);
    LOG("Stake:", relay.value().TotalStake);
  }
  return staked;
}

base::Result<bool> RelayServer::IsRemoved() {
  bind::FilterOptions opts;
  opts.Start = 0;
  return HasFirstEvent(rhub->FilterRelayRemoved(opts, {Address()}));
}

base::Result<bool> RelayServer::IsUnstaked() {
  bind::FilterOptions opts;
  opts.Start = 0;
  return HasFirstEvent(rhub->FilterUnstaked(opts, {Address()}));
}

base::Result<int64_t> RelayServer::RegistrationDate() {
  auto header = Client->HeaderByNumber(std::nullopt);
  if (!header.ok()) {
    LOG(header.err);
    return header.err;
  }
  auto latest = eth::ToUint64(header.value().number);
  if (!latest.ok()) {
    LOG(latest.err);
    return latest.err;
  }
  bind::FilterOptions opts;
  opts.Start = latest.value() > RegistrationBlockRate ? latest.value() - RegistrationBlockRate : 0;
  opts.End = latest.value();
  auto query = rhub->FilterRelayAdded(opts, {Address()}, {});
  if (!query.ok()) {
    LOG(query.err);
    return query.err;
  }
  // Only the oldest registration in the window counts: a later one with the
  // current terms does not make up for an older one with other terms.
  auto& events = *query.value();
  if (!events.Next() || !events.Event) return base::Error(kNoRegistration);
  const auto& event = *events.Event;
  if (event.Relay != Address() || event.TransactionFee != Fee || event.Stake < StakeAmount ||
      event.Url != Url) {
    return base::Error(kNoRegistration);
  }
  auto block = Client->HeaderByNumber(eth::BigInt(event.Raw.blockNumber));
  if (!block.ok()) {
    LOG(block.err);
    return block.err;
  }
  return static_cast<int64_t>(block.value().time);
}

base::Error RelayServer::RegisterRelay() {
  auto sent = sendRegisterTransaction();
  if (sent.err) return std::move(sent.err);
  return awaitTransactionMined(*sent.value);
}

base::Partial<std::optional<eth::Transaction>> RelayServer::sendRegisterTransaction() {
  const std::string description =
      fmt::format("RegisterRelay(address={}, url={})", eth::Checksum(RelayHubAddress), Url);
  // Value, gas price and gas limit stay unset: the binding asks the node for
  // the price and the gas estimate.
  return sendDataTransaction(description, [this](bind::TransactOptions opts) {
    return rhub->RegisterRelay(opts, Fee, Url);
  });
}

}  // namespace relay
