#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/transaction.h"
#include "librelay/relay_server/relay_request.h"

namespace relay {

/// The relay engine as the daemon sees it: its HTTP front end and its
/// scheduled tasks use the one relay server only through this interface.
/// The operations keep a fixed order; the numbers mark the place of each,
/// so the ones still to come slot in between.
class IRelay {
 public:
  virtual ~IRelay() = default;

  /// 1. The relay's account address, derived from its key.
  virtual eth::Address Address() const = 0;
  /// 2. The relay account's balance in wei at the latest block.
  virtual base::Result<eth::BigInt> Balance() = 0;
  /// 3. Closes the pending transaction store; its error.
  virtual base::Error Close() = 0;
  /// 4. Checks a client's request against the relay's terms and the hub, and
  /// relays it as a relayCall transaction at the relay's expense. Returns
  /// that transaction; with an error, none, except when the transaction was
  /// sent but the store refused to record it: then both.
  virtual base::Partial<std::optional<eth::Transaction>> CreateRelayTransaction(
      RelayTransactionRequest request) = 0;
  /// 5. A copy of the current gas price in wei; 0 before the first refresh.
  virtual eth::BigInt GasPrice() const = 0;
  /// 6. The HTTP listen port (may be empty).
  virtual std::string GetPort() const = 0;
  /// 7. The relay's public URL.
  virtual std::string GetUrl() const = 0;
  /// 8. The hub contract the relay serves.
  virtual eth::Address HubAddress() const = 0;
  // 9. IsRemoved
  // 10. IsStaked
  // 11. IsUnstaked
  /// 12. Asks the node for a gas price and applies the relay's markup.
  virtual base::Error RefreshGasPrice() = 0;
  // 13. RegisterRelay
  // 14. RegistrationDate
  // 15. SendBalanceToOwner
  // 16. UpdateUnconfirmedTransactions
  /// 17. Waits up to 60 s for the transaction's receipt; an error when none
  /// came or its status is not 1.
  virtual base::Error awaitTransactionMined(const eth::Transaction& tx) = 0;
  // 18. sendRegisterTransaction
};

}  // namespace relay
