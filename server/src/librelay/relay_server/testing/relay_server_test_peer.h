#pragma once

// The engine tests' one way into a relay server's private parts: what a
// test reads or drives there that no caller of the engine may. The key is
// not among them: a test that needs the relay's key builds it from the key
// it gave.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/private_key.h"
#include "eth/transaction.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/relay_server.h"

namespace relay::testing {

class RelayServerTestPeer {
 public:
  explicit RelayServerTestPeer(RelayServer& server) : server_(server) {}

  /// The owner as now known: the configured one, or the hub's once adopted.
  eth::Address Owner() const { return server_.owner_.Load(); }
  /// The engine's time source.
  const std::shared_ptr<const base::IClock>& Clock() const { return server_.clock_; }
  /// The typed binding of the relay's hub.
  relayhub::IRelayHub& Hub() const { return *server_.hub_; }

  // The internal operations the tests drive one at a time.

  base::Partial<std::optional<eth::Transaction>> SendPlainTransaction(
      const std::string& description, const eth::Address& to, const eth::BigInt& value,
      uint64_t gasLimit, const eth::BigInt& price, const eth::Bytes& data) const {
    return server_.sendPlainTransaction(description, to, value, gasLimit, price, data);
  }
  base::Partial<std::optional<eth::Transaction>> SendDataTransaction(
      const std::string& description, const RelayServer::TransactionBuilder& build) const {
    return server_.sendDataTransaction(description, build);
  }
  base::Error AwaitTransactionMined(const eth::Transaction& tx) const {
    return server_.awaitTransactionMined(tx);
  }
  base::Error AwaitTransactionMined(const eth::Transaction& tx,
                                    const RelayServer::SleepFunction& sleep) const {
    return server_.awaitTransactionMined(tx, sleep);
  }
  base::Partial<std::optional<eth::Transaction>> SendRegisterTransaction() const {
    return server_.sendRegisterTransaction();
  }
  base::Result<eth::Transaction> SendRemoveTransaction(const eth::PrivateKey& ownerKey) const {
    return server_.sendRemoveTransaction(ownerKey);
  }

 private:
  RelayServer& server_;
};

}  // namespace relay::testing
