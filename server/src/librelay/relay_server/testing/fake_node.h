#pragma once

// A scripted Ethereum node with the hub's view functions, on the fake
// JSON-RPC server, for the engine's tests. The engine talks to it through the
// real node client, so the requests it records are the ones a node would see.
//
// Answers, until a test changes them:
//   eth_chainId                 "0x539" (1337)
//   net_version                 "1337"
//   eth_gasPrice                "0x3e8" (1000 wei)
//   eth_getBalance              1 ether, for any account
//   eth_getTransactionCount     by block parameter: "pending" 7, "latest" 0, a
//                               block number 0 unless set
//   eth_sendRawTransaction      the transaction's hash (the raw bytes are kept)
//   eth_getTransactionByHash    a held transaction (Hold) as pending, else null
//   eth_getCode                 some code
//   eth_estimateGas             "0x5208"
//   eth_call                    by the hub function the call data selects:
//                               canRelay (0, ""), requiredGas 251587,
//                               maxPossibleCharge 1000, balanceOf 1000
// A failure set for a method (or a hub function) is answered as the JSON-RPC
// error {-32000, message} instead.

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eth/abi/abi.h"
#include "eth/bigint.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "eth/transaction.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "rpc/testing/fake_server.h"

namespace relay::testing {

class FakeNode {
 public:
  FakeNode() : hubAbi_(eth::abi::ParseAbi(relayhub::IRelayHubAbiJson).value()) {
    using rpc::testing::Reply;
    namespace json = boost::json;
    SetCanRelayStatus(0);
    SetView("requiredGas", Word(251587));
    SetView("maxPossibleCharge", Word(1000));
    SetView("balanceOf", Word(1000));

    Answer("eth_chainId",
           [this](const json::array&) { return json::value(eth::ToQuantity(chainId_)); });
    Answer("net_version", [this](const json::array&) { return json::value(netVersion_); });
    Answer("eth_gasPrice",
           [this](const json::array&) { return json::value(eth::ToQuantity(gasPrice_)); });
    Answer("eth_getBalance",
           [this](const json::array&) { return json::value(eth::ToQuantity(balance_)); });
    server_.On("eth_getTransactionCount", [this](const json::array& params) {
      std::lock_guard lock(mu_);
      const std::string tag(params.at(1).as_string());
      if (auto f = failures_.find("eth_getTransactionCount"); f != failures_.end()) {
        return Reply::Error(-32000, f->second);
      }
      if (auto f = nonceFailures_.find(tag); f != nonceFailures_.end()) {
        return Reply::Error(-32000, f->second);
      }
      uint64_t nonce = pendingNonce_;
      if (tag == "latest") {
        nonce = latestNonce_;
      } else if (tag != "pending") {
        auto it = nonceAt_.find(eth::Uint64FromQuantity(tag).value());
        nonce = it == nonceAt_.end() ? 0 : it->second;
      }
      return Reply::Result(json::value(eth::ToQuantity(nonce)));
    });
    Answer("eth_getCode", [](const json::array&) { return json::value("0x6080604052"); });
    Answer("eth_estimateGas", [](const json::array&) { return json::value("0x5208"); });
    Answer("eth_sendRawTransaction", [this](const json::array& params) {
      auto raw = eth::DecodeHex(params.at(0).as_string());
      raws_.push_back(raw.value());
      return json::value(eth::Keccak256(eth::BytesView(raw.value())).Hex());
    });
    Answer("eth_getTransactionByHash", [this](const json::array& params) {
      auto held = held_.find(std::string(params.at(0).as_string()));
      return held == held_.end() ? json::value(nullptr) : json::value(held->second);
    });
    server_.On("eth_call", [this](const json::array& params) {
      std::lock_guard lock(mu_);
      const json::object& msg = params.at(0).as_object();
      auto data = eth::DecodeHex(msg.at("data").as_string()).value();
      std::string function = FunctionOf(data);
      calls_[function].push_back(data);
      if (auto f = viewFailures_.find(function); f != viewFailures_.end()) {
        return Reply::Error(-32000, f->second);
      }
      auto v = views_.find(function);
      if (v == views_.end()) return Reply::Error(-32000, "FakeNode: no answer for " + function);
      return Reply::Result(json::value(v->second));
    });
  }

  std::string Url() const { return server_.Url(); }
  rpc::testing::FakeServer& Server() { return server_; }

  void SetNetVersion(std::string v) {
    std::lock_guard lock(mu_);
    netVersion_ = std::move(v);
  }
  void SetChainId(const eth::BigInt& id) {
    std::lock_guard lock(mu_);
    chainId_ = id;
  }
  void SetGasPrice(const eth::BigInt& price) {
    std::lock_guard lock(mu_);
    gasPrice_ = price;
  }
  /// The balance eth_getBalance answers.
  void SetBalance(const eth::BigInt& balance) {
    std::lock_guard lock(mu_);
    balance_ = balance;
  }
  /// The account's nonce at "pending", at "latest" and at a block number.
  void SetPendingNonce(uint64_t nonce) {
    std::lock_guard lock(mu_);
    pendingNonce_ = nonce;
  }
  void SetLatestNonce(uint64_t nonce) {
    std::lock_guard lock(mu_);
    latestNonce_ = nonce;
  }
  void SetNonceAt(uint64_t block, uint64_t nonce) {
    std::lock_guard lock(mu_);
    nonceAt_[block] = nonce;
  }
  /// Fails eth_getTransactionCount for one block parameter ("latest",
  /// "0x3dc"); an empty message answers normally again.
  void FailNonce(const std::string& tag, std::string message) {
    std::lock_guard lock(mu_);
    if (message.empty()) {
      nonceFailures_.erase(tag);
    } else {
      nonceFailures_[tag] = std::move(message);
    }
  }
  /// Answers `method` with an error {-32000, message}; an empty message
  /// answers normally again.
  void Fail(const std::string& method, std::string message) {
    std::lock_guard lock(mu_);
    if (message.empty()) {
      failures_.erase(method);
    } else {
      failures_[method] = std::move(message);
    }
  }

  /// Holds `tx` in the pool: eth_getTransactionByHash answers it as pending.
  void Hold(const eth::Transaction& tx) {
    boost::json::object o;
    o["hash"] = tx.Hash().Hex();
    o["type"] = "0x0";
    o["nonce"] = eth::ToQuantity(tx.nonce);
    o["gasPrice"] = eth::ToQuantity(tx.gasPrice);
    o["gas"] = eth::ToQuantity(tx.gas);
    o["to"] = tx.to ? boost::json::value(tx.to->Hex()) : boost::json::value(nullptr);
    o["value"] = eth::ToQuantity(tx.value);
    o["input"] = eth::Hex(tx.data);
    o["v"] = eth::ToQuantity(tx.v);
    o["r"] = eth::ToQuantity(tx.r);
    o["s"] = eth::ToQuantity(tx.s);
    o["blockNumber"] = nullptr;
    std::lock_guard lock(mu_);
    held_[tx.Hash().Hex()] = std::move(o);
  }

  /// The ABI-encoded result of a hub view function.
  void SetView(const std::string& function, std::string resultHex) {
    std::lock_guard lock(mu_);
    views_[function] = std::move(resultHex);
  }
  void SetCanRelayStatus(uint64_t status) {
    // (uint256 status, bytes recipientContext) with an empty context.
    SetView("canRelay", "0x" + WordDigits(status) + WordDigits(0x40) + WordDigits(0));
  }
  void FailView(const std::string& function, std::string message) {
    std::lock_guard lock(mu_);
    viewFailures_[function] = std::move(message);
  }

  /// One ABI word holding `v`, with "0x".
  static std::string Word(const eth::BigInt& v) { return "0x" + WordDigits(v); }

  /// The transactions received by eth_sendRawTransaction, in order.
  std::vector<eth::Transaction> Sent() const {
    std::lock_guard lock(mu_);
    std::vector<eth::Transaction> out;
    for (const auto& raw : raws_) out.push_back(eth::DecodeTransaction(raw).value());
    return out;
  }
  std::vector<eth::Bytes> SentRaw() const {
    std::lock_guard lock(mu_);
    return raws_;
  }
  /// The call data of the eth_call requests for one hub function.
  std::vector<eth::Bytes> Calls(const std::string& function) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(function);
    return it == calls_.end() ? std::vector<eth::Bytes>{} : it->second;
  }
  const eth::abi::Abi& HubAbi() const { return hubAbi_; }

  /// The methods of all requests so far, in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method);
    return out;
  }
  size_t RequestCount() const { return server_.Requests().size(); }

 private:
  static std::string WordDigits(const eth::BigInt& v) {
    std::string digits = eth::HexNoPrefix(eth::ToBigEndian(v));
    return std::string(64 - digits.size(), '0') + digits;
  }

  std::string FunctionOf(const eth::Bytes& data) const {
    for (const auto& f : hubAbi_.functions) {
      auto sel = f.Selector();
      if (data.size() >= 4 && std::equal(sel.bytes().begin(), sel.bytes().end(), data.begin())) {
        return f.name;
      }
    }
    return "?";
  }

  // Registers `method`, answered by `result` unless a failure is set.
  template <typename F>
  void Answer(const std::string& method, F result) {
    server_.On(method, [this, method, result](const boost::json::array& params) {
      std::lock_guard lock(mu_);
      if (auto f = failures_.find(method); f != failures_.end()) {
        return rpc::testing::Reply::Error(-32000, f->second);
      }
      return rpc::testing::Reply::Result(result(params));
    });
  }

  const eth::abi::Abi hubAbi_;
  mutable std::mutex mu_;
  eth::BigInt chainId_ = 1337;
  std::string netVersion_ = "1337";
  eth::BigInt gasPrice_ = 1000;
  eth::BigInt balance_ = eth::BigInt(1'000'000'000'000'000'000);
  uint64_t pendingNonce_ = 7;
  uint64_t latestNonce_ = 0;
  std::map<uint64_t, uint64_t> nonceAt_;
  std::map<std::string, std::string> nonceFailures_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> views_;
  std::map<std::string, std::string> viewFailures_;
  std::map<std::string, std::vector<eth::Bytes>> calls_;
  std::vector<eth::Bytes> raws_;
  std::map<std::string, boost::json::object> held_;  // by hash, "0x" and lower case
  // Last, so that it stops (and no handler runs) before the state goes.
  rpc::testing::FakeServer server_;
};

}  // namespace relay::testing
