#pragma once

// A node that answers a relayed request's calls at once, for the daemon's
// own CPU and latency figures: a JSON-RPC server in front of the
// development chain that passes every call on to the chain until
// SetInstant(true), so that the daemon registers and gets ready for real.
// From then on it answers the calls a relayed request makes itself, from
// what the chain answered last: eth_call by the function the call data
// selects (the first call of each function still goes to the chain),
// eth_getBalance, the pending nonce (counted up by each send), and
// eth_sendRawTransaction (the transaction's hash; the transaction goes on to
// the chain from a thread of its own, in order, so the chain mines what the
// daemon records as sent). Every other call (the scheduled tasks') still
// goes to the chain.

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

class InstantNode {
 public:
  explicit InstantNode(const std::string& chainUrl);
  ~InstantNode();
  InstantNode(const InstantNode&) = delete;
  InstantNode& operator=(const InstantNode&) = delete;

  std::string Url() const;
  /// Off: waits until every transaction taken has gone on to the chain.
  void SetInstant(bool on);
  /// HTTP requests received so far (a batch is one).
  uint64_t Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
