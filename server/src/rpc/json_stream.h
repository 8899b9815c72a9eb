#pragma once

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace rpc {

/// Cuts a byte stream of JSON values written back to back (optionally with
/// white space between them), as an IPC or stdio peer sends them, into
/// values. Input may arrive in pieces of any size.
class JsonStreamSplitter {
 public:
  /// `maxMemory` bounds the memory of each value while it is parsed (see
  /// NewAnswerBudget).
  explicit JsonStreamSplitter(std::size_t maxValueBytes, std::size_t maxMemory = SIZE_MAX);

  /// Passes each value completed by `data` to `onValue`, in order. Fails on
  /// invalid JSON or on a value longer than the limit; the stream cannot be
  /// read further after a failure.
  base::Error Feed(std::string_view data, const std::function<void(boost::json::value)>& onValue);

 private:
  void Restart();

  std::optional<boost::json::stream_parser> parser_;
  std::size_t maxValueBytes_;
  std::size_t maxMemory_;
  std::size_t currentBytes_ = 0;  // fed into the value being parsed
  base::Error failed_;
};

}  // namespace rpc
