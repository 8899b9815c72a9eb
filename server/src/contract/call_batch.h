#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "contract/bound_contract.h"
#include "contract/options.h"
#include "eth/abi/value.h"

namespace bind {

/// The result of a view call in a CallBatch, to be read once the batch ran.
template <typename T>
class Later {
 public:
  explicit Later(std::shared_ptr<base::Result<T>> slot) : slot_(std::move(slot)) {}
  /// The call's result; "view call not made yet" before the batch ran.
  const base::Result<T>& Get() const { return *slot_; }

 private:
  std::shared_ptr<base::Result<T>> slot_;
};

/// View calls of one contract, all with the same options, gathered to go to
/// the node together: one JSON-RPC batch where the node takes batches. Each
/// call keeps its own result and error, as if made alone. A typed binding
/// offers each view function in a form that adds to a batch. Used by one
/// thread; run once.
class CallBatch {
 public:
  CallBatch(std::shared_ptr<const BoundContract> contract, CallOptions opts);

  /// Adds a call of `method` of `contract` (the batch's own); `decode`
  /// turns its decoded outputs into the typed result. A call that does not
  /// pack fails alone and is not sent.
  template <typename T>
  Later<T> Add(const BoundContract& contract, std::string_view method,
               const std::vector<eth::abi::Value>& args,
               base::Result<T> (*decode)(const eth::abi::NamedValues&)) {
    auto slot = std::make_shared<base::Result<T>>(base::Error("view call not made yet"));
    auto packed = contract_->Pack(method, args);
    if (&contract != contract_.get()) {
      *slot = base::Error("call batch: a view call of another contract");
    } else if (!packed.ok()) {
      *slot = packed.err;
    } else {
      calls_.push_back(std::move(packed.value()));
      deliver_.push_back([slot, decode](base::Result<eth::abi::NamedValues> values) {
        if (!values.ok()) {
          *slot = values.err;
        } else {
          *slot = decode(values.value());
        }
      });
    }
    return Later<T>(std::move(slot));
  }

  /// Makes the calls added so far and fills their results.
  void Run();
  /// The same with the calls sent through `send` (see CallsSender), which
  /// is not called when there is no call to make.
  void Run(const CallsSender& send);

  const std::shared_ptr<const BoundContract>& contract() const { return contract_; }

 private:
  const std::shared_ptr<const BoundContract> contract_;
  const CallOptions opts_;
  std::vector<BoundContract::PackedCall> calls_;
  std::vector<std::function<void(base::Result<eth::abi::NamedValues>)>> deliver_;
};

}  // namespace bind
