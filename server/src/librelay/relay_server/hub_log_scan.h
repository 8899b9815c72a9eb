#pragma once

// The relay's own events on the hub, read in block ranges of a bounded size
// and scanned forward from a remembered block, so that no log query spans
// more blocks than the node allows and a query's cost does not grow with the
// chain.
//
// The scan starts at the relay's first sighting on the hub: the range
// holding its latest registration (or stake) found by searching back from
// the latest block, or, for a relay that has never sent a transaction (and
// so never registered), the latest block when first asked. From there every
// query covers only blocks not scanned yet. What the scan has seen stays
// seen: a removal, an unstake, and the owner named by the relay's latest
// RelayAdded event (an indexed topic).

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "eth/address.h"
#include "eth/chain_types.h"
#include "librelay/narv_ethclient/iclient.h"

namespace relay {

class HubLogScan {
 public:
  /// `range`: the most blocks one log query may span (at least 1).
  HubLogScan(eth::Address hub, eth::Address relay, uint64_t range);

  struct Seen {
    bool removed = false;
    bool unstaked = false;
    /// The owner in the relay's latest RelayAdded event, when one was seen.
    std::optional<eth::Address> owner;
    /// Blocks up to the latest one are left to scan (the call stopped at its
    /// query limit): what was seen may not be all there is.
    bool behind = false;
  };

  /// Scans the blocks not scanned yet, up to the latest one, at most
  /// kMaxQueriesPerCall queries at a time (the next call goes on where this
  /// one stopped); returns what has been seen so far, or the node's error
  /// (what was scanned before the error stays scanned).
  base::Result<Seen> Advance(ethclient::IClient& client);

  /// The first block the next forward query starts at; none before the
  /// start point is known.
  std::optional<uint64_t> Next() const;

  static constexpr int kMaxQueriesPerCall = 50;

 private:
  // One log query over [from, to] for the relay's events.
  base::Result<std::vector<eth::Log>> Query(ethclient::IClient& client, uint64_t from,
                                            uint64_t to) const;
  void Note(const std::vector<eth::Log>& logs);
  // Searches back from `latest` for the range of the relay's latest
  // registration or stake; sets next_ when found or when block 0 is passed.
  base::Error FindStart(ethclient::IClient& client, uint64_t latest, int& queries);

  const eth::Address hub_;
  const eth::Address relay_;
  const uint64_t range_;
  mutable std::mutex mu_;
  std::optional<uint64_t> next_;
  // The backward search's lowest block searched so far.
  std::optional<uint64_t> searchedDownTo_;
  Seen seen_;
};

/// The most blocks of one log query unless the LogBlockRange setting says
/// otherwise.
constexpr uint64_t kDefaultLogBlockRange = 2000;

}  // namespace relay
