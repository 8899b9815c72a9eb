#pragma once

// The relay server: the one central record of the relay engine. It holds the
// relay's configuration, its key, the node client, the pending transaction
// store, the hub binding, the chain id and the current gas price. Every
// operation of the engine is a member of it; the daemon sees it as IRelay.
//
// Its data are private (names with a trailing underscore). Its public
// operations, IRelay's and the few the engine offers besides, are in upper
// camel case; its internal operations are private, in lower camel case.
// Tests reach what they must of the private parts through
// testing/relay_server_test_peer.h; nothing outside reaches the key but
// what signs with it.
//
// The configuration is fixed after construction. The owner, the gas price
// and the chain id are shared by every request thread and scheduled task:
// each is replaced whole and read as a copy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "contract/options.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/private_key.h"
#include "eth/transaction.h"
#include "librelay/narv_ethclient/iclient.h"
#include "librelay/relay_server/hub_log_scan.h"
#include "librelay/relay_server/irelay.h"
#include "librelay/relay_server/relay_params.h"
#include "librelay/relay_server/relay_request.h"
#include "librelay/relay_server/shared_answer.h"
#include "librelay/relay_server/shared_value.h"
#include "librelay/txstore/tx_store.h"

namespace relayhub {
class IRelayHub;
}  // namespace relayhub

namespace relay {

namespace testing {
class RelayServerTestPeer;
}  // namespace testing

/// How long one balance answer of the node serves every Balance() caller:
/// the readiness gate of each "/relay" request and the funding checks of
/// the scheduled tasks together ask the node at most about once a second.
inline constexpr std::chrono::seconds kBalanceShareTime{1};

/// A transaction of the relay's life sent by one account; it stays pending
/// while that account's mined nonce has not passed its nonce.
struct PendingSend {
  eth::Address from;
  eth::Transaction tx;
  /// Found in the store at start rather than sent by this process: it
  /// counts only while it is not mined (a mined one may have been sent for
  /// other terms).
  bool recovered = false;
};

/// The relay's registration as found in the RegistrationBlockRate window.
struct RegistrationInfo {
  int64_t date = 0;     // the time stamp of its block
  uint64_t block = 0;   // its block
  uint64_t latest = 0;  // the latest block when asked
  uint64_t latestTime = 0;
  uint64_t windowStart = 0;
};

class RelayServer : public IRelay {
 public:
  /// Use NewRelayServer. `config` supplies the configuration fields (its
  /// DBFile is not used); none of the arguments may be null.
  RelayServer(const RelayParams& config, std::shared_ptr<ethclient::IClient> client,
              std::shared_ptr<txstore::ITxStore> store, std::shared_ptr<relayhub::IRelayHub> hub,
              std::shared_ptr<const base::IClock> clock);
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  eth::Address Address() const override;
  /// The balance at the latest block, at most kBalanceShareTime old: one
  /// node answer (or error) is shared by every caller in that time, and
  /// callers that come while the node is asked wait for its answer.
  base::Result<eth::BigInt> Balance() override;
  base::Error Close() override;
  eth::BigInt GasPrice() const override;
  std::string GetPort() const override;
  /// The relay's public URL.
  std::string GetUrl() const;
  /// The hub contract the relay serves.
  eth::Address HubAddress() const;
  base::Error RefreshGasPrice() override;

  // Hub registration and status (registration.cpp, removal.cpp,
  // balance_to_owner.cpp).

  base::Result<bool> IsRemoved() override;
  base::Result<bool> IsStaked() override;
  base::Result<bool> IsUnstaked() override;
  base::Error RegisterRelay() override;
  base::Result<int64_t> RegistrationDate() override;
  base::Result<bool> RegistrationLapsesWithin(std::chrono::seconds horizon) override;
  base::Error SendBalanceToOwner() override;
  /// Finds the relay's registration and balance transfer that may still be
  /// pending among the stored transactions (a restart forgets them): the
  /// latest stored one to the hub with the registration's selector, and the
  /// latest plain value transfer. Call once at start, before any task runs.
  base::Error RecoverPendingSends();
  /// How many tries of SendBalanceToOwner may find no owner, once the scan
  /// of the relay's events has nothing left behind, before it gives up and
  /// leaves the balance on the relay's account.
  static constexpr int kOwnerSearches = 60;
  /// Has the owner remove the relay from the hub, signed with the owner's
  /// key, and waits for that transaction to be mined.
  base::Error RemoveRelay(const eth::PrivateKey& ownerKey);

  // Unconfirmed transaction maintenance (unconfirmed.cpp).

  base::Partial<std::optional<eth::Transaction>> UpdateUnconfirmedTransactions() override;

  // Relay request processing (create_relay_transaction.cpp).

  base::Partial<std::optional<eth::Transaction>> CreateRelayTransaction(
      RelayTransactionRequest request, const BalanceGate& gate) override;
  /// The same without a gate: the balance is neither asked nor judged.
  base::Partial<std::optional<eth::Transaction>> CreateRelayTransaction(
      RelayTransactionRequest request) {
    return CreateRelayTransaction(std::move(request), nullptr);
  }

  // The nonce counter and the chain id (nonce.cpp, chain_id.cpp).

  /// pollNonce's work with the node asked outside the nonce lock, so that
  /// no send waits a round trip behind it; the answer is taken under the
  /// lock unless a send has taken a newer one meanwhile (see nonce.cpp).
  base::Error SyncNonce() override;
  /// The chain id for transaction signing: the node's network id, asked once
  /// and then kept. A failure is logged and not kept, so the next call asks
  /// again.
  base::Result<eth::BigInt> ChainID();

  /// What sendDataTransaction has sign and send: receives the relay's keyed
  /// options with the nonce set, may set further fields, and returns the
  /// signed transaction it handed to the node.
  using TransactionBuilder = std::function<base::Result<eth::Transaction>(bind::TransactOptions)>;
  using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

 private:
  friend class testing::RelayServerTestPeer;

  // The engine's internal operations (lower camel case; the operations
  // offered to the daemon and the tests are upper camel case).

  // Hub registration and status (registration.cpp, removal.cpp).

  /// The oldest registration in the window when it matches the relay's
  /// terms; the query of RegistrationDate.
  base::Result<RegistrationInfo> registration();
  /// When `slot` holds a transaction: waits for it (none while it is pending
  /// and its receipt wait ran out again: that error) and returns the result,
  /// an absent error when it was mined successfully; none when nothing is
  /// pending any more and a new one is to be sent.
  std::optional<base::Error> awaitPendingSend(SharedValue<std::optional<PendingSend>>& slot,
                                              const std::string& name);
  /// Sends the relay's registration transaction and records it; does not
  /// wait. A transaction with an error was sent but not recorded.
  base::Partial<std::optional<eth::Transaction>> sendRegisterTransaction();
  /// Sends the owner's removeRelayByOwner transaction for this relay. It is
  /// the owner account's transaction: neither the relay's nonce nor its
  /// store is involved.
  base::Result<eth::Transaction> sendRemoveTransaction(const eth::PrivateKey& ownerKey);

  // Unconfirmed transaction maintenance (unconfirmed.cpp).

  /// Signs the stored transaction again (EIP-155) with the same nonce and a
  /// 20 % higher gas price, capped at 100 gwei, and hands it to the node. A
  /// transaction with an error was signed but refused by the node.
  base::Partial<std::optional<eth::Transaction>> resendTransaction(const eth::Transaction& tx);
  /// Whether the node holds the stored transaction `entry` (pending or
  /// mined); the pending nonce query's error, logged.
  base::Result<bool> nodeHolds(const eth::Transaction& entry);

  // Transaction submission under the process's nonce lock (nonce.h,
  // send_transaction.cpp).

  /// The nonce for the next new transaction: the node's pending nonce, or
  /// the counter when that is ahead, moved on past every nonce whose
  /// transaction is still in the store (developer mode: the node's, always).
  /// The counter equals the result afterwards. Call with nonceLock held.
  base::Result<uint64_t> pollNonce();
  /// pollNonce's work on `pending`, the node's pending nonce already asked.
  /// Call with nonceLock held.
  base::Result<uint64_t> takePendingNonce(uint64_t pending);
  /// Signs (EIP-155, the chain id of ChainID) a transaction of the given
  /// fields, records it in the store (synced) and then sends it; a refused
  /// record sends nothing, and a refusal by the node undoes the record. A
  /// transaction with an error was signed but refused by the node.
  base::Partial<std::optional<eth::Transaction>> sendPlainTransaction(
      const std::string& description, const eth::Address& to, const eth::BigInt& value,
      uint64_t gasLimit, const eth::BigInt& price, const eth::Bytes& data);
  /// Has `build` sign and send a transaction with the relay's key (Homestead)
  /// and the next nonce; the options' signer records it (synced) before the
  /// builder can send it, and a refusal by the node undoes the record. A node
  /// that takes only replay-protected transactions gets the same transaction
  /// signed with the chain id instead. A transaction with an error was sent
  /// but not recorded (only a builder that signs by other means).
  base::Partial<std::optional<eth::Transaction>> sendDataTransaction(
      const std::string& description, const TransactionBuilder& build);
  /// Waits up to 60 s for the transaction's receipt; an error when none
  /// came or its status is not 1.
  base::Error awaitTransactionMined(const eth::Transaction& tx);
  /// The same with the pauses between receipt queries made by `sleep`,
  /// timed by the server's clock.
  base::Error awaitTransactionMined(const eth::Transaction& tx, const SleepFunction& sleep);

  // The relay server record of the design is this object: its
  // configuration fields are params_'s fields of the same names; its
  // OwnerAddress (as now known) is owner_, its gasPrice gasPrice_, its
  // Client client_, its chainID chainId_, its TxStore store_, its rhub hub_
  // and its clock clock_.

  /// The configuration, fixed after construction: Fee, Url, Port,
  /// RelayHubAddress, StakeAmount, GasLimit, DefaultGasPrice,
  /// GasPricePercent, PrivateKey, UnstakeDelay, RegistrationBlockRate,
  /// LogBlockRange, EthereumNodeURL and DevMode. Its OwnerAddress is the
  /// configured owner only (see owner_); its DBFile is not used.
  const RelayParams params_;
  /// The relay's owner on the hub; the zero address while not yet known.
  SharedValue<eth::Address> owner_;
  /// The current gas price; null until the first successful refresh. Read it
  /// with GasPrice().
  SharedValue<std::shared_ptr<const eth::BigInt>> gasPrice_;
  const std::shared_ptr<ethclient::IClient> client_;
  /// The chain id once known. Read it with ChainID().
  SharedValue<std::optional<eth::BigInt>> chainId_;
  const std::shared_ptr<txstore::ITxStore> store_;
  /// The typed binding of the hub at RelayHubAddress, over client_.
  const std::shared_ptr<relayhub::IRelayHub> hub_;
  /// The engine's time source.
  const std::shared_ptr<const base::IClock> clock_;

  /// The relay's events on the hub, scanned forward in bounded ranges.
  const std::unique_ptr<HubLogScan> hubLog_;
  /// The relay's own registration and balance transfer, and the owner's
  /// removal, while one may still be pending: a later call waits for it
  /// instead of paying for another.
  SharedValue<std::optional<PendingSend>> pendingRegistration_;
  SharedValue<std::optional<PendingSend>> pendingTransfer_;
  SharedValue<std::optional<PendingSend>> pendingRemoval_;
  /// The hash of the stored transaction whose re-send would not raise its
  /// price, logged once.
  SharedValue<std::optional<eth::Hash>> unraisableLogged_;
  /// Balance() answers, shared for up to a second (see Balance).
  SharedAnswer<eth::BigInt> balance_{kBalanceShareTime};
  /// SendBalanceToOwner's tries that found no owner so far.
  std::atomic<int> ownerSearches_{0};

  /// Hands `tx`, a stored transaction, to the node again as signed when the
  /// node knows neither it nor its receipt (it dropped it).
  void handAgainIfDropped(const eth::Transaction& tx, const std::string& name);
};

/// Builds the hub binding for the params' RelayHubAddress over `client` and
/// a relay server around it, with `key` as its signing key (the params'
/// PrivateKey and DBFile are not used); returns the binding's error when that
/// fails. A null clock means the system clock. Nothing is sent to the node.
base::Result<std::shared_ptr<RelayServer>> NewRelayServerFromParams(
    const RelayParams& params, const eth::PrivateKey& key,
    std::shared_ptr<ethclient::IClient> client, std::shared_ptr<txstore::ITxStore> store,
    std::shared_ptr<const base::IClock> clock);

/// The same with each setting as an argument of its own, in the record's
/// field order.
base::Result<std::shared_ptr<RelayServer>> NewRelayServer(
    const eth::Address& ownerAddress, const eth::BigInt& fee, const std::string& url,
    const std::string& port, const eth::Address& relayHubAddress, const eth::BigInt& stakeAmount,
    uint64_t gasLimit, int64_t defaultGasPrice, const eth::BigInt& gasPricePercent,
    const eth::PrivateKey& privateKey, const eth::BigInt& unstakeDelay,
    uint64_t registrationBlockRate, const std::string& ethereumNodeURL,
    std::shared_ptr<ethclient::IClient> client, std::shared_ptr<txstore::ITxStore> store,
    std::shared_ptr<const base::IClock> clock, bool devMode);

}  // namespace relay
