#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "librelay/narv_ethclient/iclient.h"

namespace rpc {
class Client;
}  // namespace rpc

namespace ethclient {

/// The node client: every operation of IClient as one JSON-RPC request to
/// the node. Stateless apart from the connection, so any number of threads
/// may use one client at once.
class NarvClient final : public IClient {
 public:
  NarvClient(std::shared_ptr<rpc::Client> rpc, int64_t defaultGasPrice);

  /// The price (wei) that SuggestGasPrice gives when the node suggests 0.
  int64_t DefaultGasPrice() const noexcept { return defaultGasPrice_; }

  base::Result<eth::BigInt> BalanceAt(const eth::Address& account,
                                      const std::optional<eth::BigInt>& block) override;
  /// The "eth_getBalance" request first in the batch of "eth_call" ones.
  BalanceAndCalls BalanceAndCallContracts(const eth::Address& account,
                                          const std::vector<eth::CallMsg>& msgs,
                                          const std::optional<eth::BigInt>& block) override;
  base::Result<eth::Block> BlockByNumber(const std::optional<eth::BigInt>& block) override;
  base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg,
                                        const std::optional<eth::BigInt>& block) override;
  /// The "eth_call" requests in one batch (see rpc::Client::CallBatch).
  std::vector<base::Result<eth::Bytes>> CallContracts(
      const std::vector<eth::CallMsg>& msgs, const std::optional<eth::BigInt>& block) override;
  base::Result<eth::Bytes> CodeAt(const eth::Address& account,
                                  const std::optional<eth::BigInt>& block) override;
  /// The node's estimate plus 20000; a failed estimate is returned as it is.
  base::Result<uint64_t> EstimateGas(const eth::CallMsg& msg) override;
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery& query) override;
  /// "not found" when the node knows no such block.
  base::Result<eth::Header> HeaderByNumber(const std::optional<eth::BigInt>& block) override;
  /// "net_version" read as a decimal number.
  base::Result<eth::BigInt> NetworkID() override;
  base::Result<eth::BigInt> ChainID() override;
  base::Result<uint64_t> NonceAt(const eth::Address& account,
                                 const std::optional<eth::BigInt>& block) override;
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) override;
  base::Result<uint64_t> PendingNonceAt(const eth::Address& account) override;
  /// Sends the RLP encoding; the hash the node returns is not read.
  base::Error SendTransaction(const eth::Transaction& tx) override;
  base::Result<eth::Bytes> StorageAt(const eth::Address& account, const eth::Hash& slot,
                                     const std::optional<eth::BigInt>& block) override;
  /// Needs a connection with notifications (ws, ipc). A notification that
  /// does not decode as a log ends the stream with that error.
  base::Result<std::shared_ptr<ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) override;
  /// The node's price; DefaultGasPrice (with the line "New gasPrice is
  /// <price>") when the node suggests 0.
  base::Result<eth::BigInt> SuggestGasPrice() override;
  /// "not found" when the node knows no such transaction.
  base::Result<std::pair<eth::Transaction, bool>> TransactionByHash(const eth::Hash& hash) override;
  /// "not found" while the transaction is not mined.
  base::Result<eth::Receipt> TransactionReceipt(const eth::Hash& hash) override;

 private:
  base::Result<boost::json::value> Call(std::string_view method, boost::json::array params);
  base::Result<uint64_t> TransactionCount(const eth::Address& account, std::string block);
  base::Result<eth::Bytes> Code(const eth::Address& account, std::string block);

  std::shared_ptr<rpc::Client> rpc_;
  const int64_t defaultGasPrice_;
};

/// Connects a NarvClient to the node at `url`: "http"/"https" (nothing is
/// sent yet), "ws"/"wss" and IPC socket paths (connected now), "stdio".
/// Another scheme fails with "no known transport for URL scheme %q".
base::Result<std::shared_ptr<IClient>> NewEthClient(const std::string& url,
                                                    int64_t defaultGasPrice);

}  // namespace ethclient
