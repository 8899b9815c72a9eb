/*
 * Wraps an Ethereum client so that each request to the node is timed and counted by JSON-RPC
 * method and outcome, while arguments and results pass through unchanged. The metrics are looked
 * up in the registry once, on construction; after that a call goes to the inner client, and its
 * error, if there is one, picks the counter to raise. Single calls share one timing helper,
 * whereas batches take the time themselves and count each of their parts.
 */
#include "Quenvar/metering_client.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenvar {

namespace {

// The counters and the histogram of one JSON-RPC method, resolved once so
// that a request touches only atomics.
struct MethodMetrics {
  // The pointers are not owned: the registry holds the metrics and must outlive the client. Of the
  // three counters, each counted call raises exactly one.
  metrics::Counter* ok;
  metrics::Counter* notFound;
  metrics::Counter* error;
  metrics::Histogram* latency;
};

// The two overloads let Timed read the outcome of any call alike, whether it returns a bare error,
// as SendTransaction does, or a result with an error inside.
const base::Error& ErrorOf(const base::Error& e) {
  return e;
}
template <typename T>
const base::Error& ErrorOf(const base::Result<T>& r) {
  return r.err;
}

// Counts one call's outcome and its time.
void Count(const MethodMetrics& m, const base::Error& err, double seconds) {
  // The time is recorded whatever the outcome, so the histogram's count equals the sum of the
  // three counters.
  m.latency->Observe(seconds);
  if (!err) {
    m.ok->Inc();
  } else if (err.Is(base::ErrorKind::kNotFound)) {
    // An answer of "not found" is kept apart so that, for instance, asking for a receipt that does
    // not exist yet does not raise the error count.
    m.notFound->Inc();
  } else {
    m.error->Inc();
  }
}

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the call, timing it and counting its outcome.
template <typename F>
auto Timed(const MethodMetrics& m, F&& call) {
  auto start = std::chrono::steady_clock::now();
  auto result = call();
  // Counted before the result is handed back, while its error can still be read in place.
  Count(m, ErrorOf(result), SecondsSince(start));
  return result;
}

class MeteringClient final : public ethclient::IClient {
 public:
  // Registers the metrics for all methods at once, so each of them is there with value 0 before
  // the first request.
  MeteringClient(std::shared_ptr<ethclient::IClient> inner, metrics::Registry& r)
      : inner_(std::move(inner)),
        getBalance_(Resolve(r, "eth_getBalance")),
        getBlockByNumber_(Resolve(r, "eth_getBlockByNumber")),
        call_(Resolve(r, "eth_call")),
        getCode_(Resolve(r, "eth_getCode")),
        estimateGas_(Resolve(r, "eth_estimateGas")),
        getLogs_(Resolve(r, "eth_getLogs")),
        netVersion_(Resolve(r, "net_version")),
        chainId_(Resolve(r, "eth_chainId")),
        getTransactionCount_(Resolve(r, "eth_getTransactionCount")),
        sendRawTransaction_(Resolve(r, "eth_sendRawTransaction")),
        getStorageAt_(Resolve(r, "eth_getStorageAt")),
        subscribe_(Resolve(r, "eth_subscribe")),
        gasPrice_(Resolve(r, "eth_gasPrice")),
        getTransactionByHash_(Resolve(r, "eth_getTransactionByHash")),
        getTransactionReceipt_(Resolve(r, "eth_getTransactionReceipt")) {}

  base::Result<eth::BigInt> BalanceAt(const eth::Address& account,
                                      const std::optional<eth::BigInt>& block) override {
    return Timed(getBalance_, [&] { return inner_->BalanceAt(account, block); });
  }
  base::Result<eth::Block> BlockByNumber(const std::optional<eth::BigInt>& block) override {
    return Timed(getBlockByNumber_, [&] { return inner_->BlockByNumber(block); });
  }
  base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg,
                                        const std::optional<eth::BigInt>& block) override {
    return Timed(call_, [&] { return inner_->CallContract(msg, block); });
  }
  // Each call of a batch is counted, with the time the batch took.
  std::vector<base::Result<eth::Bytes>> CallContracts(
      const std::vector<eth::CallMsg>& msgs, const std::optional<eth::BigInt>& block) override {
    auto start = std::chrono::steady_clock::now();
    auto results = inner_->CallContracts(msgs, block);
    const double seconds = SecondsSince(start);
    // The calls share one duration: a batch of 3 that took 0.2 s adds three observations of 0.2 s,
    // not of a third each. An empty batch records nothing.
    for (const auto& r : results) Count(call_, r.err, seconds);
    return results;
  }
  ethclient::BalanceAndCalls BalanceAndCallContracts(
      const eth::Address& account, const std::vector<eth::CallMsg>& msgs,
      const std::optional<eth::BigInt>& block) override {
    auto start = std::chrono::steady_clock::now();
    auto results = inner_->BalanceAndCallContracts(account, msgs, block);
    const double seconds = SecondsSince(start);
    // The balance and the calls go under their own methods, each with the time of the whole
    // exchange. One may fail while the others count as ok.
    Count(getBalance_, results.balance.err, seconds);
    for (const auto& r : results.calls) Count(call_, r.err, seconds);
    return results;
  }
  base::Result<eth::Bytes> CodeAt(const eth::Address& account,
                                  const std::optional<eth::BigInt>& block) override {
    return Timed(getCode_, [&] { return inner_->CodeAt(account, block); });
  }
  base::Result<uint64_t> EstimateGas(const eth::CallMsg& msg) override {
    return Timed(estimateGas_, [&] { return inner_->EstimateGas(msg); });
  }
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery& query) override {
    return Timed(getLogs_, [&] { return inner_->FilterLogs(query); });
  }
  base::Result<eth::Header> HeaderByNumber(const std::optional<eth::BigInt>& block) override {
    // Shares its metrics with BlockByNumber, so the two cannot be told apart in the numbers.
    return Timed(getBlockByNumber_, [&] { return inner_->HeaderByNumber(block); });
  }
  base::Result<eth::BigInt> ChainID() override {
    return Timed(chainId_, [&] { return inner_->ChainID(); });
  }
  base::Result<eth::BigInt> NetworkID() override {
    return Timed(netVersion_, [&] { return inner_->NetworkID(); });
  }
  base::Result<uint64_t> NonceAt(const eth::Address& account,
                                 const std::optional<eth::BigInt>& block) override {
    return Timed(getTransactionCount_, [&] { return inner_->NonceAt(account, block); });
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) override {
    // Counted together with CodeAt; the label names the method, not the block asked for.
    return Timed(getCode_, [&] { return inner_->PendingCodeAt(account); });
  }
  base::Result<uint64_t> PendingNonceAt(const eth::Address& account) override {
    // Counted together with NonceAt under the same method.
    return Timed(getTransactionCount_, [&] { return inner_->PendingNonceAt(account); });
  }
  base::Error SendTransaction(const eth::Transaction& tx) override {
    return Timed(sendRawTransaction_, [&] { return inner_->SendTransaction(tx); });
  }
  base::Result<eth::Bytes> StorageAt(const eth::Address& account, const eth::Hash& slot,
                                     const std::optional<eth::BigInt>& block) override {
    return Timed(getStorageAt_, [&] { return inner_->StorageAt(account, slot, block); });
  }
  base::Result<std::shared_ptr<ethclient::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) override {
    // Measures only the setting up of the subscription. Logs that arrive later go straight to the
    // sink and are not counted.
    return Timed(subscribe_, [&] { return inner_->SubscribeFilterLogs(query, std::move(sink)); });
  }
  base::Result<eth::BigInt> SuggestGasPrice() override {
    return Timed(gasPrice_, [&] { return inner_->SuggestGasPrice(); });
  }
  base::Result<std::pair<eth::Transaction, bool>> TransactionByHash(
      const eth::Hash& hash) override {
    return Timed(getTransactionByHash_, [&] { return inner_->TransactionByHash(hash); });
  }
  base::Result<eth::Receipt> TransactionReceipt(const eth::Hash& hash) override {
    return Timed(getTransactionReceipt_, [&] { return inner_->TransactionReceipt(hash); });
  }

 private:
  // Builds the four metrics of one method. The counters share a name and differ in their labels,
  // so a query can sum over outcomes or methods. Being static, it can run in the constructor's
  // initialiser list before the object is complete.
  static MethodMetrics Resolve(metrics::Registry& r, const std::string& method) {
    static constexpr const char* kCount = "quenvar_node_requests_total";
    static constexpr const char* kCountHelp =
        "Requests to the Ethereum node by JSON-RPC method and outcome.";
    return MethodMetrics{
        &r.AddCounter(kCount, kCountHelp, {{"method", method}, {"outcome", "ok"}}),
        &r.AddCounter(kCount, kCountHelp, {{"method", method}, {"outcome", "not_found"}}),
        &r.AddCounter(kCount, kCountHelp, {{"method", method}, {"outcome", "error"}}),
        &r.AddHistogram("quenvar_node_request_duration_seconds",
                        "Time from sending a request to the Ethereum node to its answer.",
                        metrics::LatencyBuckets(), {{"method", method}}),
    };
  }

  // Shared with the caller, so the inner client lives at least as long as this wrapper.
  std::shared_ptr<ethclient::IClient> inner_;
  // Set in the constructor and not changed afterwards, so calls from several threads can read them
  // without a lock.
  MethodMetrics getBalance_, getBlockByNumber_, call_, getCode_, estimateGas_, getLogs_,
      netVersion_, chainId_, getTransactionCount_, sendRawTransaction_, getStorageAt_, subscribe_,
      gasPrice_, getTransactionByHash_, getTransactionReceipt_;
};

}  // namespace

// Callers see only the interface, so the wrapper can stand wherever the inner client did. The
// registry is taken by reference and is not kept alive by the result.
std::shared_ptr<ethclient::IClient> NewMeteringClient(std::shared_ptr<ethclient::IClient> inner,
                                                      metrics::Registry& registry) {
  return std::make_shared<MeteringClient>(std::move(inner), registry);
}

}  // namespace quenvar
