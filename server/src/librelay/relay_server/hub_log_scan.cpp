/*
 * Tracks one relay's events on a hub contract through bounded log queries, resuming between calls.
 * Each advance reads the latest block number, then, while no start block is known, searches
 * backwards for one. Once it is known, a forward scan folds the logs into the accumulated state
 * and moves the next block past each range read. Both phases share one query budget, and their
 * positions survive an error or an exhausted budget, so a later call repeats only the range that
 * failed.
 */
#include "librelay/relay_server/hub_log_scan.h"

#include <algorithm>
#include <utility>

#include "eth/keccak.h"
#include "utils/log.h"

namespace relay {
namespace {

const eth::Hash& StakedTopic() {
  static const eth::Hash t = eth::Keccak256("Staked(address,uint256,uint256)");
  return t;
}
const eth::Hash& RelayAddedTopic() {
  static const eth::Hash t =
      eth::Keccak256("RelayAdded(address,address,uint256,uint256,uint256,string)");
  return t;
}
const eth::Hash& RelayRemovedTopic() {
  static const eth::Hash t = eth::Keccak256("RelayRemoved(address,uint256)");
  return t;
}
const eth::Hash& UnstakedTopic() {
  static const eth::Hash t = eth::Keccak256("Unstaked(address,uint256)");
  return t;
}

// An indexed address topic: the address right-aligned in 32 bytes, the
// first 12 bytes zero.
std::optional<eth::Address> AddressOf(const eth::Hash& topic) {
  const auto& b = topic.bytes();
  if (!std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) {
    return std::nullopt;
  }
  return eth::Address::RightAligned(topic);
}

}  // namespace

// A range of 0 is raised to 1: with 0 the backward search would never move down, and range_ - 1
// would wrap.
HubLogScan::HubLogScan(eth::Address hub, eth::Address relay, uint64_t range)
    : hub_(hub), relay_(relay), range_(std::max<uint64_t>(range, 1)) {}

std::optional<uint64_t> HubLogScan::Next() const {
  std::lock_guard lock(mu_);
  return next_;
}

base::Result<std::vector<eth::Log>> HubLogScan::Query(ethclient::IClient& client, uint64_t from,
                                                      uint64_t to) const {
  eth::FilterQuery q;
  q.fromBlock = eth::BigInt(from);
  q.toBlock = eth::BigInt(to);
  q.addresses = {hub_};
  // Alternatives within one position are ORed and positions are ANDed: one of the four events,
  // with the relay as first indexed argument.
  q.topics = {{StakedTopic(), RelayAddedTopic(), RelayRemovedTopic(), UnstakedTopic()},
              {eth::Hash::RightAligned(relay_)}};
  return client.FilterLogs(q);
}

void HubLogScan::Note(const std::vector<eth::Log>& logs) {
  for (const eth::Log& log : logs) {
    // A log of a block the chain dropped, another contract's, or another
    // relay's (a node that ignores the filter) counts as none.
    if (log.removed || log.address != hub_ || log.topics.size() < 2 ||
        log.topics[1] != eth::Hash::RightAligned(relay_)) {
      continue;
    }
    const eth::Hash& topic = log.topics[0];
    if (topic == RelayRemovedTopic()) {
      seen_.removed = true;
    } else if (topic == UnstakedTopic()) {
      seen_.unstaked = true;
    } else if (topic == RelayAddedTopic() && log.topics.size() == 3) {
      // A later log overwrites the owner, so logs must arrive in chain order. A malformed topic
      // leaves the earlier owner in place.
      if (auto owner = AddressOf(log.topics[2])) seen_.owner = owner;
    }
  }
}

base::Error HubLogScan::FindStart(ethclient::IClient& client, uint64_t latest, int& queries) {
  // Set up once; later calls resume the search below the blocks already covered, even if the chain
  // has grown since.
  if (!searchedDownTo_) {
    // A relay that has never sent a transaction has never registered:
    // nothing of it lies behind, and the scan starts here.
    auto nonce = client.NonceAt(relay_, std::nullopt);
    if (!nonce.ok()) return nonce.err;
    ++queries;
    if (nonce.value() == 0) {
      next_ = latest;
      return {};
    }
    searchedDownTo_ = latest + 1;
  }
  while (*searchedDownTo_ > 0 && queries < kMaxQueriesPerCall) {
    const uint64_t to = *searchedDownTo_ - 1;
    // With range 2000 and latest 4999 the search reads 3000..4999, 1000..2999, then 0..999,
    // clamped so the subtraction can't wrap below zero.
    const uint64_t from = to + 1 > range_ ? to + 1 - range_ : 0;
    auto logs = Query(client, from, to);
    ++queries;
    if (!logs.ok()) return logs.err;
    // Moved only after a successful query, so a failed range is asked for again.
    searchedDownTo_ = from;
    const bool sighted = std::any_of(logs.value().begin(), logs.value().end(), [&](auto& l) {
      return !l.removed && !l.topics.empty() &&
             (l.topics[0] == RelayAddedTopic() || l.topics[0] == StakedTopic());
    });
    if (sighted) {
      // The search records nothing in seen_, so the forward scan must reread this range from its
      // first block.
      next_ = from;
      return {};
    }
  }
  // Nothing of the relay down to block 0: the forward scan covers the
  // searched blocks again, in order.
  if (*searchedDownTo_ == 0) next_ = 0;
  return {};
}

base::Result<HubLogScan::Seen> HubLogScan::Advance(ethclient::IClient& client) {
  // Held across the node calls, so Next() waits until a running scan returns.
  std::lock_guard lock(mu_);
  auto header = client.HeaderByNumber(std::nullopt);
  if (!header.ok()) return header.err;
  auto latest = eth::ToUint64(header.value().number);
  if (!latest.ok()) return latest.err;

  int queries = 0;
  if (!next_) {
    if (base::Error err = FindStart(client, latest.value(), queries)) return err;
    if (!next_) {
      LOG("Searching the hub's logs for the relay: down to block", *searchedDownTo_);
      // The flag is set on a copy, so seen_ never carries it into later results.
      Seen behind = seen_;
      behind.behind = true;
      return behind;
    }
  }
  while (*next_ <= latest.value() && queries < kMaxQueriesPerCall) {
    // With next_ 3000, latest 5500 and range 2000, this reads 3000..4999, then 5000..5500, leaving
    // next_ at 5501.
    const uint64_t to = std::min(latest.value(), *next_ + (range_ - 1));
    auto logs = Query(client, *next_, to);
    ++queries;
    if (!logs.ok()) return logs.err;
    Note(logs.value());
    next_ = to + 1;
  }
  Seen out = seen_;
  out.behind = *next_ <= latest.value();
  return out;
}

}  // namespace relay
