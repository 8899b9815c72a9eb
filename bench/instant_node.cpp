/*
 * Stands between a client and a chain node as a JSON-RPC server, either passing calls on or
 * answering from memory. Install sets up the handlers; for eth_call, the balance and the pending
 * nonce they store the chain's answer on its way through, and instant mode replies from that
 * store. A raw transaction taken in instant mode joins a queue that the Send thread empties.
 * Handlers, Send and SetInstant share this state under one mutex, which is released during calls
 * to the chain.
 */
#include "bench/instant_node.h"

#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "rpc/client.h"
#include "rpc/testing/fake_server.h"

namespace bench {
namespace json = boost::json;
using rpc::testing::Reply;

struct InstantNode::Impl {
  std::shared_ptr<rpc::Client> chain;
  std::mutex mu;
  // Shared by two kinds of waiter, Send for work and SetInstant(false) for an idle queue, hence
  // notify_all throughout.
  std::condition_variable cv;
  bool instant = false;
  bool stopping = false;
  // The chain's last answers: eth_call by selector, the balance, and the
  // next nonce to hand out.
  std::map<std::string, json::value> calls;
  // Null until the chain has answered once, so the first request goes through even in instant
  // mode.
  json::value balance;
  uint64_t nextNonce = 0;
  std::deque<std::string> toSend;  // raw transactions not yet on the chain
  size_t sending = 0;
  std::thread sender;
  // Last, so that it stops before what its handlers use goes.
  rpc::testing::FakeServer server;

  // Any failure reaches the caller as code -32000 with the chain client's message.
  Reply Forward(const std::string& method, const json::array& params) {
    auto answer = chain->Call(method, params);
    if (answer.err) return Reply::Error(-32000, answer.err.Message());
    return Reply::Result(std::move(answer.value()));
  }

  void Send() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !toSend.empty(); });
      // Stopping alone does not end the loop: what is still queued is sent first.
      if (toSend.empty()) return;
      std::string raw = std::move(toSend.front());
      toSend.pop_front();
      // Counted before the lock is released, so a popped transaction is still seen as on its way.
      ++sending;
      lock.unlock();
      (void)chain->Call("eth_sendRawTransaction", {raw});
      lock.lock();
      --sending;
      cv.notify_all();
    }
  }

  void Install() {
    for (const char* m :
         {"eth_chainId", "net_version", "eth_gasPrice", "eth_estimateGas", "eth_getBlockByNumber",
          "eth_getCode", "eth_getLogs", "eth_getStorageAt", "eth_getTransactionByHash",
          "eth_getTransactionReceipt", "eth_blockNumber"}) {
      const std::string method = m;
      server.On(method, [this, method](const json::array& p) { return Forward(method, p); });
    }
    server.On("eth_call", [this](const json::array& p) {
      const std::string data(p.at(0).as_object().at("data").as_string());
      // "0x" and eight hex digits, the four selector bytes: "0x12345678abcd" gives "0x12345678".
      const std::string selector = data.substr(0, 10);
      {
        std::lock_guard lock(mu);
        if (auto it = calls.find(selector); instant && it != calls.end()) {
          return Reply::Result(it->second);
        }
      }
      auto answer = chain->Call("eth_call", p);
      if (answer.err) return Reply::Error(-32000, answer.err.Message());
      std::lock_guard lock(mu);
      // Stored before the return below moves the answer away.
      calls[selector] = answer.value();
      return Reply::Result(std::move(answer.value()));
    });
    server.On("eth_getBalance", [this](const json::array& p) {
      {
        std::lock_guard lock(mu);
        if (instant && !balance.is_null()) return Reply::Result(balance);
      }
      auto answer = chain->Call("eth_getBalance", p);
      if (answer.err) return Reply::Error(-32000, answer.err.Message());
      std::lock_guard lock(mu);
      balance = answer.value();
      return Reply::Result(std::move(answer.value()));
    });
    server.On("eth_getTransactionCount", [this](const json::array& p) {
      const bool pending = p.size() > 1 && p.at(1).is_string() && p.at(1).as_string() == "pending";
      {
        std::lock_guard lock(mu);
        if (instant && pending) return Reply::Result(json::value(eth::ToQuantity(nextNonce)));
      }
      auto answer = chain->Call("eth_getTransactionCount", p);
      if (answer.err) return Reply::Error(-32000, answer.err.Message());
      if (pending && answer.value().is_string()) {
        std::lock_guard lock(mu);
        // Sets the start of the local count: after "0x5", one instant send makes the next pending
        // answer "0x6".
        auto n = eth::Uint64FromQuantity(std::string(answer.value().as_string()));
        if (n.ok()) nextNonce = n.value();
      }
      return Reply::Result(std::move(answer.value()));
    });
    server.On("eth_sendRawTransaction", [this](const json::array& p) {
      const std::string raw(p.at(0).as_string());
      {
        std::lock_guard lock(mu);
        if (instant) {
          // Decoded before queueing, so malformed hex uses up no nonce.
          auto bytes = eth::DecodeHex(raw);
          if (!bytes.ok()) return Reply::Error(-32000, "invalid raw transaction");
          toSend.push_back(raw);
          ++nextNonce;
          cv.notify_all();
          return Reply::Result(json::value(eth::Keccak256(eth::BytesView(bytes.value())).Hex()));
        }
      }
      return Forward("eth_sendRawTransaction", p);
    });
  }
};

InstantNode::InstantNode(const std::string& chainUrl) : impl_(std::make_unique<Impl>()) {
  impl_->chain = rpc::Client::Dial(chainUrl).value();
  impl_->Install();
  impl_->sender = std::thread([impl = impl_.get()] { impl->Send(); });
}

// Joins the sender while the state it uses still exists; the lock is dropped first because Send
// needs it to finish.
InstantNode::~InstantNode() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->sender.join();
}

std::string InstantNode::Url() const {
  return impl_->server.Url();
}

void InstantNode::SetInstant(bool on) {
  std::unique_lock lock(impl_->mu);
  impl_->instant = on;
  if (!on) {
    // Both tests are needed, as the queue is already empty while its last transaction is being
    // sent.
    impl_->cv.wait(lock, [&] { return impl_->toSend.empty() && impl_->sending == 0; });
  }
}

uint64_t InstantNode::Requests() const {
  uint64_t single = 0;
  // Entries of a batch have a nonzero batch and are skipped here: three single calls and a batch
  // of four make 3 + 1 = 4.
  for (const auto& r : impl_->server.Requests()) single += r.batch == 0 ? 1 : 0;
  return single + impl_->server.Batches();
}

}  // namespace bench
