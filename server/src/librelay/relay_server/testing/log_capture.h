#pragma once

// Collects the logger's lines while it lives, without their headers.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace relay::testing {

class LogCapture {
 public:
  LogCapture() {
    utils::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(MessageOf(line));
    });
  }
  ~LogCapture() { utils::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages so far, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  /// A line without its "date time file:line: " header and line end.
  static std::string MessageOf(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    size_t colon = line.find(": ");
    return std::string(colon == std::string_view::npos ? line : line.substr(colon + 2));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace relay::testing
