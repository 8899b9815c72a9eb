#pragma once

#include <atomic>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <memory>
#include <new>

namespace rpc {

/// Thrown by an answer budget's allocation once the answer would hold more
/// than its budget.
struct AnswerBudgetExceeded : std::bad_alloc {
  const char* what() const noexcept override { return "JSON answer budget exceeded"; }
};

/// Storage for parsing one answer: heap memory, of which at most `maxBytes`
/// may be held at once, counting both the parser's working stack and the
/// parsed value. Small JSON elements take many times their text in memory
/// (16 bytes per array element, and as much again on the parser's stack),
/// so the text limit alone does not bound what one answer costs. The value
/// keeps the storage alive; it may be freed on another thread. When `peak`
/// is given, it is raised to the most bytes held at once.
boost::json::storage_ptr NewAnswerBudget(std::size_t maxBytes,
                                         std::shared_ptr<std::atomic<std::size_t>> peak = nullptr);

}  // namespace rpc
