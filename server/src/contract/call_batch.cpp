/*
 * Sends the gathered calls through one CallMany and routes each result back to its slot by
 * position.
 */
#include "contract/call_batch.h"

namespace bind {

CallBatch::CallBatch(std::shared_ptr<const BoundContract> contract, CallOptions opts)
    : contract_(std::move(contract)), opts_(std::move(opts)) {}

void CallBatch::Run() {
  Run(nullptr);
}

void CallBatch::Run(const CallsSender& send) {
  if (calls_.empty()) return;
  auto results = contract_->CallMany(opts_, calls_, send);
  // Add pushes to both vectors together, so index i pairs a result with its slot.
  for (size_t i = 0; i < deliver_.size(); ++i) deliver_[i](std::move(results[i]));
  calls_.clear();
  deliver_.clear();
}

}  // namespace bind
