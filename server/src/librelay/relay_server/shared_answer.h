#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace relay {

/// One node answer shared by every caller for a short, fixed time, with at
/// most one question in flight: a caller finds an answer younger than the
/// age bound and takes it; or finds a question already asked and waits for
/// its answer; or asks itself. An error is shared like a value, so a failing
/// node is not asked more often than a healthy one. The age counts from when
/// the question was asked. An answer got by other means (asked together with
/// other questions) may be shared too.
template <typename T>
class SharedAnswer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedAnswer(Clock::duration maxAge) : maxAge_(maxAge) {}
  SharedAnswer(const SharedAnswer&) = delete;
  SharedAnswer& operator=(const SharedAnswer&) = delete;

  /// The shared answer when one younger than the age bound is at hand;
  /// none otherwise (also while a question is on the way). Never asks and
  /// never waits.
  std::optional<base::Result<T>> Fresh() {
    std::lock_guard lock(mu_);
    if (answer_ && Clock::now() - askedAt_ <= maxAge_) return *answer_;
    return std::nullopt;
  }

  /// Shares `answer`, asked at `asked` by other means, unless the answer held
  /// was asked later.
  void Put(base::Result<T> answer, Clock::time_point asked) {
    std::lock_guard lock(mu_);
    if (answer_ && askedAt_ > asked) return;
    answer_ = std::move(answer);
    askedAt_ = asked;
  }

  /// The shared answer, or `ask()`'s when there is none young enough and
  /// none on the way.
  template <typename Ask>
  base::Result<T> Get(Ask&& ask) {
    std::unique_lock lock(mu_);
    if (answer_ && Clock::now() - askedAt_ <= maxAge_) return *answer_;
    if (asking_) {
      const uint64_t round = round_;
      cv_.wait(lock, [&] { return round_ != round; });
      if (answer_) return *answer_;
      // The question ended without an answer (it threw): ask again below.
    }
    while (asking_) cv_.wait(lock);
    asking_ = true;
    const Clock::time_point asked = Clock::now();
    lock.unlock();
    // Whatever happens in ask(), the question ends and waiters wake.
    struct Done {
      SharedAnswer* self;
      std::optional<base::Result<T>> result;
      Clock::time_point asked;
      ~Done() {
        {
          std::lock_guard l(self->mu_);
          self->asking_ = false;
          ++self->round_;
          // An answer shared meanwhile that was asked later stays, also
          // when this question ended without one (it threw).
          if (!self->answer_ || self->askedAt_ <= asked) {
            self->answer_ = std::move(result);
            self->askedAt_ = asked;
          }
        }
        self->cv_.notify_all();
      }
    } done{this, std::nullopt, asked};
    base::Result<T> r = ask();
    done.result = r;
    return r;
  }

 private:
  const Clock::duration maxAge_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asking_ = false;
  uint64_t round_ = 0;  // questions ended
  std::optional<base::Result<T>> answer_;
  Clock::time_point askedAt_;
};

}  // namespace relay
