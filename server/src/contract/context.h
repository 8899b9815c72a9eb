#pragma once

#include <atomic>
#include <memory>

#include "base/error.h"

namespace bind {

/// A cancellation signal that options records carry. Copies of an options
/// record share it; once cancelled it stays cancelled. The bound contract
/// looks at it before each request to the node.
class Context {
 public:
  void Cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

/// A fresh, not yet cancelled context.
inline std::shared_ptr<Context> NewContext() {
  return std::make_shared<Context>();
}

/// "context canceled" when `ctx` is set and cancelled; absent otherwise.
inline base::Error CheckContext(const std::shared_ptr<Context>& ctx) {
  if (ctx && ctx->Cancelled()) return base::Error("context canceled");
  return {};
}

}  // namespace bind
