/*
 * Adapts a shared node client to the backend interface by forwarding each operation with its
 * arguments and returning the client's result or error unchanged. It adds no caching, retry or
 * locking, so blocking and thread behaviour are the client's own.
 */
#include <utility>

#include "contract/backend.h"

namespace bind {
namespace {

/// Passes each role's operations straight to the node client.
class ClientBackend final : public IContractBackend {
 public:
  explicit ClientBackend(std::shared_ptr<ethclient::IClient> client) : client_(std::move(client)) {}

  base::Result<eth::Bytes> CodeAt(const eth::Address& account,
                                  const std::optional<eth::BigInt>& block) override {
    return client_->CodeAt(account, block);
  }
  base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg,
                                        const std::optional<eth::BigInt>& block) override {
    return client_->CallContract(msg, block);
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) override {
    return client_->PendingCodeAt(account);
  }
  base::Result<uint64_t> PendingNonceAt(const eth::Address& account) override {
    return client_->PendingNonceAt(account);
  }
  base::Result<eth::BigInt> SuggestGasPrice() override { return client_->SuggestGasPrice(); }
  base::Result<uint64_t> EstimateGas(const eth::CallMsg& msg) override {
    return client_->EstimateGas(msg);
  }
  base::Error SendTransaction(const eth::Transaction& tx) override {
    return client_->SendTransaction(tx);
  }
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery& query) override {
    return client_->FilterLogs(query);
  }
  base::Result<std::shared_ptr<ethclient::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) override {
    // The client's subscription is returned unwrapped, so ending it acts directly on the client's
    // own stream.
    return client_->SubscribeFilterLogs(query, std::move(sink));
  }

 private:
  // Shared ownership keeps the client alive while the backend exists, even after the caller drops
  // its pointer. Must not be null: operations dereference it without a check.
  std::shared_ptr<ethclient::IClient> client_;
};

}  // namespace

std::shared_ptr<IContractBackend> NewClientBackend(std::shared_ptr<ethclient::IClient> client) {
  return std::make_shared<ClientBackend>(std::move(client));
}

}  // namespace bind
