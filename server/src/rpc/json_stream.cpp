#include "rpc/json_stream.h"

namespace rpc {

JsonStreamSplitter::JsonStreamSplitter(std::size_t maxValueBytes) : maxValueBytes_(maxValueBytes) {}

base::Error JsonStreamSplitter::Feed(std::string_view data,
                                     const std::function<void(boost::json::value)>& onValue) {
  if (failed_) return failed_;
  while (!data.empty()) {
    boost::system::error_code ec;
    size_t used = parser_.write_some(data.data(), data.size(), ec);
    if (ec) {
      failed_ = base::Errorf("invalid JSON in stream: {}", ec.message());
      return failed_;
    }
    currentBytes_ += used;
    if (currentBytes_ > maxValueBytes_) {
      failed_ = base::Errorf("message larger than {} bytes", maxValueBytes_);
      return failed_;
    }
    data.remove_prefix(used);
    if (parser_.done()) {
      boost::json::value v = parser_.release();
      parser_.reset();
      currentBytes_ = 0;
      onValue(std::move(v));
    }
  }
  return {};
}

}  // namespace rpc
