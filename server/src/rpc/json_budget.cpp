/*
 * Counts the heap bytes one JSON answer holds and refuses an allocation that would pass the limit.
 * NewAnswerBudget puts a fresh BudgetResource behind a reference-counted pointer; what is parsed
 * into that storage allocates and frees through it, so both directions change the same counter.
 */
#include "rpc/json_budget.h"

#include <atomic>
#include <boost/json/memory_resource.hpp>

namespace rpc {
namespace {

class BudgetResource : public boost::json::memory_resource {
 public:
  BudgetResource(std::size_t maxBytes, std::shared_ptr<std::atomic<std::size_t>> peak)
      : max_(maxBytes), peak_(std::move(peak)) {}

 private:
  // Reserves the bytes before asking the heap, so that concurrent callers see each other's
  // requests. With a limit of 100 and 90 held, a request for 20 gives 110, is taken back to 90 and
  // throws.
  void* do_allocate(std::size_t n, std::size_t align) override {
    std::size_t now = used_.fetch_add(n, std::memory_order_relaxed) + n;
    if (now > max_) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      throw AnswerBudgetExceeded();
    }
    if (peak_) {
      // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
      // thread has stored one at least as high.
      std::size_t peak = peak_->load(std::memory_order_relaxed);
      while (now > peak && !peak_->compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
      }
    }
    try {
      // Over-aligned storage is not asked for by the parser; plain new is
      // aligned for every fundamental type. Its matching delete does not
      // depend on the alignment the caller states when freeing.
      return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align))
                                                      : ::operator new(n);
    } catch (...) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      throw;
    }
  }

  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
    used_.fetch_sub(n, std::memory_order_relaxed);
  }

  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    // Each resource keeps its own count, so memory from one must not be freed through another.
    return this == &other;
  }

  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
  const std::shared_ptr<std::atomic<std::size_t>> peak_;  // null: nobody asks
};

}  // namespace

boost::json::storage_ptr NewAnswerBudget(std::size_t maxBytes,
                                         std::shared_ptr<std::atomic<std::size_t>> peak) {
  return boost::json::make_shared_resource<BudgetResource>(maxBytes, std::move(peak));
}

}  // namespace rpc
