#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/transaction.h"
#include "librelay/relay_server/relay_request.h"

namespace relay {

/// Judges the relay's balance, or the failure to learn it, on behalf of the
/// caller of CreateRelayTransaction: an error refuses the request with it.
using BalanceGate = std::function<base::Error(const base::Result<eth::BigInt>& balance)>;

/// The relay engine as the daemon sees it: its HTTP front end, its
/// scheduled tasks and its stop use the one relay server only through this
/// interface, and it holds just what they call. The operations keep a fixed
/// order. A boolean or date result is
/// meaningful only without an error.
class IRelay {
 public:
  virtual ~IRelay() = default;

  /// The relay's account address, derived from its key.
  virtual eth::Address Address() const = 0;
  /// The relay account's balance in wei at the latest block.
  virtual base::Result<eth::BigInt> Balance() = 0;
  /// Closes the pending transaction store; its error.
  virtual base::Error Close() = 0;
  /// Checks a client's request against the relay's terms and the hub, and
  /// relays it as a relayCall transaction at the relay's expense. Returns
  /// that transaction, recorded in the pending store before it was sent;
  /// with an error, none (a transaction the store refuses is not sent).
  /// A non-null `gate` is given the relay's balance (as Balance gives it)
  /// once, before any refusal of the request is made or logged; its error is
  /// returned as it is, and nothing is sent. Where no fresh shared balance is
  /// at hand, the balance query goes to the node with the hub's view calls,
  /// costing no round trip of its own.
  virtual base::Partial<std::optional<eth::Transaction>> CreateRelayTransaction(
      RelayTransactionRequest request, const BalanceGate& gate) = 0;
  /// A copy of the current gas price in wei; 0 before the first refresh.
  virtual eth::BigInt GasPrice() const = 0;
  /// The HTTP listen port (may be empty).
  virtual std::string GetPort() const = 0;
  /// Whether the hub holds a RelayRemoved event for the relay.
  virtual base::Result<bool> IsRemoved() = 0;
  /// Whether the hub reports a stake for the relay; adopts the hub's owner
  /// while none is known.
  virtual base::Result<bool> IsStaked() = 0;
  /// Whether the hub holds an Unstaked event for the relay.
  virtual base::Result<bool> IsUnstaked() = 0;
  /// Asks the node for a gas price and applies the relay's markup.
  virtual base::Error RefreshGasPrice() = 0;
  /// Registers the relay on the hub with its fee and URL and waits for the
  /// transaction to be mined.
  virtual base::Error RegisterRelay() = 0;
  /// The Unix time in seconds of the block holding the oldest registration
  /// within the last RegistrationBlockRate blocks, when that registration
  /// matches the relay's current fee, URL and stake.
  virtual base::Result<int64_t> RegistrationDate() = 0;
  /// Whether that registration leaves the RegistrationBlockRate window
  /// within `horizon`, at the pace the chain has made blocks over the
  /// window; an error as RegistrationDate's when there is none.
  virtual base::Result<bool> RegistrationLapsesWithin(std::chrono::seconds horizon) = 0;
  /// Sends the relay's balance, less the transfer's cost, to its owner and
  /// waits for the transfer to be mined. A zero balance sends nothing.
  virtual base::Error SendBalanceToOwner() = 0;
  /// One maintenance pass over the pending transaction store: deletes the
  /// deeply confirmed entries and re-sends the lowest pending one when it has
  /// waited too long. Returns the re-sent transaction when there was one.
  virtual base::Partial<std::optional<eth::Transaction>> UpdateUnconfirmedTransactions() = 0;
  /// Brings the nonce counter up to the node's pending nonce, so that a
  /// request's nonce bound is checked against the account's real nonce from
  /// the first request after a start; the node's error. The counter changes
  /// under the nonce lock; the node is asked outside it.
  virtual base::Error SyncNonce() = 0;
};

}  // namespace relay
