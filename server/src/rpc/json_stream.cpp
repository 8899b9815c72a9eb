/*
 * Turns bytes arriving in arbitrary pieces into whole JSON values. Feed drives one incremental
 * parser over the input, and Restart replaces it after each finished value, together with its
 * memory budget and byte count. The first failure is kept in failed_ and ends all further reading.
 */
#include "rpc/json_stream.h"

#include "rpc/json_budget.h"
#include "rpc/jsonrpc.h"

namespace rpc {

JsonStreamSplitter::JsonStreamSplitter(std::size_t maxValueBytes, std::size_t maxMemory)
    : maxValueBytes_(maxValueBytes), maxMemory_(maxMemory) {
  Restart();
}

// A fresh parser for each value, so that its working stack and the value
// draw on one budget of their own.
void JsonStreamSplitter::Restart() {
  boost::json::storage_ptr budget = NewAnswerBudget(maxMemory_);
  boost::json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  parser_.emplace(budget, options);
  // The constructor's storage serves only the working stack; without this reset the value would be
  // built outside the budget.
  parser_->reset(budget);
  currentBytes_ = 0;
}

base::Error JsonStreamSplitter::Feed(std::string_view data,
                                     const std::function<void(boost::json::value)>& onValue) {
  if (failed_) return failed_;
  while (!data.empty()) {
    boost::system::error_code ec;
    size_t used = 0;
    try {
      used = parser_->write_some(data.data(), data.size(), ec);
    } catch (const std::bad_alloc&) {
      failed_ = AnswerTooLarge(maxMemory_);
      return failed_;
    }
    if (ec) {
      failed_ = base::Errorf("invalid JSON in stream: {}", ec.message());
      return failed_;
    }
    currentBytes_ += used;
    // Checked before done(), so a finished value over the limit is not handed on.
    if (currentBytes_ > maxValueBytes_) {
      failed_ = base::Errorf("message larger than {} bytes", maxValueBytes_);
      return failed_;
    }
    data.remove_prefix(used);
    if (parser_->done()) {
      // The value must be taken out before Restart destroys its parser.
      boost::json::value v = parser_->release();
      Restart();
      onValue(std::move(v));
    }
  }
  return {};
}

}  // namespace rpc
