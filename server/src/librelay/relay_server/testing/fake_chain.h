#pragma once

// The chain state the relay's status and maintenance operations read, on a
// FakeNode: block headers, the account nonces (the node's own state, which
// this drives), the hub's logs, the relay's balance and receipts. Each
// answer is set by the test; the request parameters the engine sent can be
// read back from the node's request list.

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eth/bigint.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "librelay/relay_server/testing/fake_node.h"

namespace relay::testing {

class FakeChain {
 public:
  explicit FakeChain(FakeNode& node) : node_(node) {
    node_.SetPendingNonce(0);
    namespace json = boost::json;
    using rpc::testing::Reply;
    auto& server = node_.Server();
    server.On("eth_getBlockByNumber", [this](const json::array& params) {
      std::lock_guard lock(mu_);
      if (!blockFailure_.empty()) return Reply::Error(-32000, blockFailure_);
      const std::string tag(params.at(0).as_string());
      const uint64_t number = tag == "latest" ? latest_ : Uint64FromQuantity(tag);
      if (number > latest_) return Reply::Result(nullptr);
      return Reply::Result(HeaderJson(number));
    });
    server.On("eth_getLogs", [this](const json::array& params) {
      std::lock_guard lock(mu_);
      if (!logsFailure_.empty()) return Reply::Error(-32000, logsFailure_);
      if (!byQuery_) return Reply::Result(logs_);
      return Answer(params.at(0).as_object());
    });
    server.On("eth_getBalance", [this](const json::array&) {
      std::lock_guard lock(mu_);
      if (!balanceFailure_.empty()) return Reply::Error(-32000, balanceFailure_);
      return Reply::Result(json::value(eth::ToQuantity(balance_)));
    });
    server.On("eth_getTransactionReceipt", [this](const json::array& params) {
      std::lock_guard lock(mu_);
      json::object r{{"status", eth::ToQuantity(receiptStatus_)},
                     {"transactionHash", params.at(0)},
                     {"blockHash", "0x" + std::string(64, 'b')},
                     {"blockNumber", eth::ToQuantity(latest_)},
                     {"gasUsed", "0x5208"},
                     {"contractAddress", nullptr},
                     {"logs", json::array{}}};
      return Reply::Result(r);
    });
  }

  /// The latest block; every block up to it exists, block n with time
  /// `timeBase + n` unless set otherwise.
  void SetLatest(uint64_t number) {
    std::lock_guard lock(mu_);
    latest_ = number;
  }
  void SetBlockTime(uint64_t number, uint64_t time) {
    std::lock_guard lock(mu_);
    times_[number] = time;
  }
  /// Account nonces: at a given block, at "latest" and at "pending". They
  /// are the node's own (FakeNode::SetPendingNonce and these set the same
  /// state); a FakeChain starts them all at 0.
  void SetNonceAt(uint64_t block, uint64_t nonce) { node_.SetNonceAt(block, nonce); }
  void SetLatestNonce(uint64_t nonce) { node_.SetLatestNonce(nonce); }
  void SetPendingNonce(uint64_t nonce) { node_.SetPendingNonce(nonce); }
  void SetBalance(const eth::BigInt& wei) {
    std::lock_guard lock(mu_);
    balance_ = wei;
  }
  void SetReceiptStatus(uint64_t status) {
    std::lock_guard lock(mu_);
    receiptStatus_ = status;
  }
  /// The answer of every eth_getLogs request.
  void SetLogs(boost::json::array logs) {
    std::lock_guard lock(mu_);
    logs_ = std::move(logs);
  }
  /// Failures ({-32000, message}); an empty message ends one.
  void FailBlocks(std::string message) {
    std::lock_guard lock(mu_);
    blockFailure_ = std::move(message);
  }
  /// Fails eth_getTransactionCount for one block parameter ("latest", "0x3dc").
  void FailNonce(const std::string& tag, std::string message) {
    node_.FailNonce(tag, std::move(message));
  }
  /// From now on eth_getLogs answers as a node does: the logs in the
  /// query's block range whose topics match; and a range of more than
  /// `maxRange` blocks (0: any) is refused, as hosted nodes do.
  void AnswerLogsByQuery(uint64_t maxRange = 0) {
    std::lock_guard lock(mu_);
    byQuery_ = true;
    maxRange_ = maxRange;
  }
  /// How many log queries were refused for their range.
  int RangeRefusals() const {
    std::lock_guard lock(mu_);
    return rangeRefusals_;
  }
  void FailLogs(std::string message) {
    std::lock_guard lock(mu_);
    logsFailure_ = std::move(message);
  }
  void FailBalance(std::string message) {
    std::lock_guard lock(mu_);
    balanceFailure_ = std::move(message);
  }

  /// The parameters of every request for `method`, in order.
  std::vector<boost::json::array> Params(const std::string& method) const {
    std::vector<boost::json::array> out;
    for (const auto& r : node_.Server().Requests()) {
      if (r.method == method) out.push_back(r.params);
    }
    return out;
  }

  /// A log of the hub at `block` with the given topics and data.
  static boost::json::object Log(const eth::Address& hub, uint64_t block,
                                 const std::vector<eth::Hash>& topics, const eth::Bytes& data) {
    boost::json::array t;
    for (const auto& h : topics) t.push_back(boost::json::value(h.Hex()));
    return {{"address", hub.Hex()},
            {"topics", t},
            {"data", eth::Hex(data)},
            {"blockNumber", eth::ToQuantity(block)},
            {"transactionHash", "0x" + std::string(64, 'c')},
            {"transactionIndex", "0x0"},
            {"blockHash", "0x" + std::string(64, 'b')},
            {"logIndex", "0x0"},
            {"removed", false}};
  }
  /// The topic of an event signature, and an address as an indexed topic.
  static eth::Hash Topic(std::string_view signature) { return eth::Keccak256(signature); }
  static eth::Hash Topic(const eth::Address& a) { return eth::Hash::RightAligned(a); }
  static constexpr uint64_t kTimeBase = 1700000000;

 private:
  rpc::testing::Reply Answer(const boost::json::object& q) {
    namespace json = boost::json;
    auto block = [&](const char* key, uint64_t absent) {
      auto it = q.find(key);
      if (it == q.end() || it->value().is_null()) return absent;
      const std::string tag(it->value().as_string());
      return tag == "latest" ? latest_ : Uint64FromQuantity(tag);
    };
    const uint64_t from = block("fromBlock", 0);
    const uint64_t to = block("toBlock", latest_);
    if (maxRange_ != 0 && (to < from || to - from + 1 > maxRange_)) {
      ++rangeRefusals_;
      return rpc::testing::Reply::Error(
          -32005, "query exceeds max block range " + std::to_string(maxRange_));
    }
    // Each topic position: one value, a list of alternatives or null (any).
    std::vector<std::vector<std::string>> topics;
    if (auto it = q.find("topics"); it != q.end() && it->value().is_array()) {
      for (const auto& t : it->value().as_array()) {
        std::vector<std::string> alternatives;
        if (t.is_string()) alternatives.emplace_back(t.as_string());
        if (t.is_array()) {
          for (const auto& a : t.as_array()) alternatives.emplace_back(a.as_string());
        }
        topics.push_back(std::move(alternatives));
      }
    }
    json::array out;
    for (const auto& v : logs_) {
      const json::object& log = v.as_object();
      const uint64_t n = Uint64FromQuantity(std::string(log.at("blockNumber").as_string()));
      if (n < from || n > to) continue;
      const json::array& have = log.at("topics").as_array();
      bool match = true;
      for (size_t i = 0; i < topics.size() && match; ++i) {
        if (topics[i].empty()) continue;
        match = i < have.size() && std::find(topics[i].begin(), topics[i].end(),
                                             std::string(have[i].as_string())) != topics[i].end();
      }
      if (match) out.push_back(v);
    }
    return rpc::testing::Reply::Result(out);
  }
  static uint64_t Uint64FromQuantity(const std::string& q) {
    return eth::Uint64FromQuantity(q).value();
  }
  boost::json::object HeaderJson(uint64_t number) const {
    auto t = times_.find(number);
    const uint64_t time = t == times_.end() ? kTimeBase + number : t->second;
    return {{"hash", "0x" + std::string(64, 'a')},
            {"parentHash", "0x" + std::string(64, 'b')},
            {"number", eth::ToQuantity(number)},
            {"timestamp", eth::ToQuantity(time)},
            {"gasLimit", "0x1c9c380"},
            {"gasUsed", "0x0"}};
  }

  FakeNode& node_;
  mutable std::mutex mu_;
  uint64_t latest_ = 1000;
  std::map<uint64_t, uint64_t> times_;
  eth::BigInt balance_ = 0;
  uint64_t receiptStatus_ = 1;
  boost::json::array logs_;
  bool byQuery_ = false;
  uint64_t maxRange_ = 0;
  int rangeRefusals_ = 0;
  std::string blockFailure_;
  std::string logsFailure_;
  std::string balanceFailure_;
};

}  // namespace relay::testing
