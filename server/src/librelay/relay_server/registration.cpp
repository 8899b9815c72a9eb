// The relay's standing on the hub: staked by its owner, registered with its
// current terms, removed, unstaked; and its own registration transaction.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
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

// Whether the scan of the relay's events has seen `what` so far; a failed
// query is logged and returned.
base::Result<bool> SeenOnHub(HubLogScan& scan, ethclient::IClient& client,
                             bool HubLogScan::Seen::*what) {
  auto seen = scan.Advance(client);
  if (!seen.ok()) {
    LOG(seen.err);
    return seen.err;
  }
  return seen.value().*what;
}

}  // namespace

base::Result<bool> RelayServer::IsStaked() {
  bind::CallOptions opts;
  opts.From = Address();
  opts.Pending = false;
  auto relay = hub_->GetRelay(opts, Address());
  if (!relay.ok()) {
    LOG(relay.err);
    return relay.err;
  }
  const eth::BigInt& stake = relay.value().TotalStake;
  // Several tasks ask at once; the conditional store lets exactly one of
  // them adopt the owner and log it, and never replaces a known owner.
  if (stake != 0 && owner_.Load() == eth::Address() &&
      owner_.StoreIf(eth::Address(), relay.value().Owner)) {
    LOG("Got staked for the first time, setting owner");
    LOG("Owner is", relay.value().Owner);
    LOG("Stake:", stake);
  }
  // A registration with less than StakeAmount staked never counts (see
  // RegistrationDate): paying for one would be money burnt every hour.
  if (stake != 0 && stake < params_.StakeAmount) {
    LOG("Stake of", stake, "wei is below StakeAmount of", params_.StakeAmount,
        "wei: not registering until the owner adds to it");
    return false;
  }
  return stake != 0;
}

base::Result<bool> RelayServer::IsRemoved() {
  return SeenOnHub(*hubLog_, *client_, &HubLogScan::Seen::removed);
}

base::Result<bool> RelayServer::IsUnstaked() {
  return SeenOnHub(*hubLog_, *client_, &HubLogScan::Seen::unstaked);
}

base::Result<RegistrationInfo> RelayServer::registration() {
  auto header = client_->HeaderByNumber(std::nullopt);
  if (!header.ok()) {
    LOG(header.err);
    return header.err;
  }
  auto latest = eth::ToUint64(header.value().number);
  if (!latest.ok()) {
    LOG(latest.err);
    return latest.err;
  }
  const uint64_t start = latest.value() > params_.RegistrationBlockRate
                             ? latest.value() - params_.RegistrationBlockRate
                             : 0;
  // The window in ranges of at most LogBlockRange blocks, oldest first, up
  // to the first range that holds a registration.
  std::optional<relayhub::IRelayHubRelayAdded> first;
  const uint64_t range = std::max<uint64_t>(params_.LogBlockRange, 1);
  for (uint64_t from = start; !first && from <= latest.value();) {
    const uint64_t to = latest.value() - from >= range ? from + (range - 1) : latest.value();
    bind::FilterOptions opts;
    opts.Start = from;
    opts.End = to;
    auto query = hub_->FilterRelayAdded(opts, {Address()}, {});
    if (!query.ok()) {
      LOG(query.err);
      return query.err;
    }
    auto& events = *query.value();
    if (events.Next() && events.Event) first = *events.Event;
    if (to == latest.value()) break;
    from = to + 1;
  }
  // Only the oldest registration in the window counts: a later one with the
  // current terms does not make up for an older one with other terms.
  if (!first) return base::Error(base::ErrorKind::kNoRegistration, kNoRegistration);
  const auto& event = *first;
  if (event.Relay != Address() || event.TransactionFee != params_.Fee ||
      event.Stake < params_.StakeAmount || event.Url != params_.Url) {
    return base::Error(base::ErrorKind::kNoRegistration, kNoRegistration);
  }
  auto block = client_->HeaderByNumber(eth::BigInt(event.Raw.blockNumber));
  if (!block.ok()) {
    LOG(block.err);
    return block.err;
  }
  // A time stamp that does not fit a signed 64-bit number is no date.
  if (block.value().time > uint64_t(std::numeric_limits<int64_t>::max())) {
    base::Error err = base::Errorf("block {} has an out-of-range time stamp {}",
                                   event.Raw.blockNumber, block.value().time);
    LOG(err);
    return err;
  }
  RegistrationInfo info;
  info.date = static_cast<int64_t>(block.value().time);
  info.block = event.Raw.blockNumber;
  info.latest = latest.value();
  info.latestTime = header.value().time;
  info.windowStart = start;
  return info;
}

base::Result<int64_t> RelayServer::RegistrationDate() {
  auto info = registration();
  if (!info.ok()) return info.err;
  return info.value().date;
}

base::Result<bool> RelayServer::RegistrationLapsesWithin(std::chrono::seconds horizon) {
  auto info = registration();
  if (!info.ok()) return info.err;
  const RegistrationInfo& r = info.value();
  // The registration stays in the window until the latest block passes
  // block + RegistrationBlockRate.
  const uint64_t lastInWindow =
      r.block > std::numeric_limits<uint64_t>::max() - params_.RegistrationBlockRate
          ? std::numeric_limits<uint64_t>::max()
          : r.block + params_.RegistrationBlockRate;
  const uint64_t blocksLeft = lastInWindow >= r.latest ? lastInWindow - r.latest : 0;
  // The chain's pace over the window so far; one block a second when the
  // window is a single block or its time stamps go backwards.
  double secondsPerBlock = 1;
  if (r.latest > r.windowStart) {
    auto start = client_->HeaderByNumber(eth::BigInt(r.windowStart));
    if (!start.ok()) {
      LOG(start.err);
      return start.err;
    }
    if (r.latestTime > start.value().time) {
      secondsPerBlock =
          double(r.latestTime - start.value().time) / double(r.latest - r.windowStart);
    }
  }
  const double blocksAhead = double(horizon.count()) / secondsPerBlock;
  return double(blocksLeft) <= blocksAhead;
}

base::Error RelayServer::RegisterRelay() {
  if (auto waited = awaitPendingSend(pendingRegistration_, "RegisterRelay")) return *waited;
  auto sent = sendRegisterTransaction();
  if (sent.value && !sent.err.IsAnswer())
    pendingRegistration_.Store(PendingSend{Address(), *sent.value});
  if (sent.err) return std::move(sent.err);
  base::Error err = awaitTransactionMined(*sent.value);
  if (!err) pendingRegistration_.Store(std::nullopt);
  return err;
}

base::Partial<std::optional<eth::Transaction>> RelayServer::sendRegisterTransaction() {
  const std::string description = fmt::format("RegisterRelay(address={}, url={})",
                                              eth::Checksum(params_.RelayHubAddress), params_.Url);
  // Value, gas price and gas limit stay unset: the binding asks the node for
  // the price and the gas estimate.
  return sendDataTransaction(description, [this](bind::TransactOptions opts) {
    return hub_->RegisterRelay(opts, params_.Fee, params_.Url);
  });
}

}  // namespace relay
