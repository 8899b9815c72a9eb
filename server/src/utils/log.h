#pragma once

// The process's one logger. It writes to standard error, one line per call:
//
//   2026/12/22 15:04:05 relay_server.cpp:42: tx sent: 0x...
//
// local date and time to the second, the short source file name and line,
// then the message. There are no levels.
//
//   LOG(a, b, c...)            operands in their plain form (utils/log_value.h)
//                              joined by single spaces
//   LOGF("{} sent: {}", a, b)  fmt formatting, each argument in its plain form
//   LOG_FATAL(...), LOGF_FATAL(...)
//                              the same, then the process ends with status 1
//   LOG_INTO(batch, a, b...)   a line kept in a utils::LogBatch, written with
//                              the batch's other lines in one write
//
// A message that ends in "\n" gets no second line end; any other line break
// or control byte in a message is escaped (base::OneLine), so one call is
// always one line. Texts from clients and nodes go through base::LogText
// first, which also bounds their length. Lines from several threads never
// interleave: each line, or each batch of lines, is one write under a lock.
// A line that standard error does not take (its reader went away, a full
// disk) is dropped and counted; it never ends the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "utils/log_value.h"

namespace utils {

/// Receives each finished line, line end included. Called under the
/// logger's lock, so it sees whole lines one at a time.
using LogSink = std::function<void(std::string_view line)>;

/// Replaces where lines go; an empty sink restores standard error.
void SetLogSink(LogSink sink);
/// Replaces the clock of the line header; null restores the system clock.
void SetLogClock(std::shared_ptr<const base::IClock> clock);

/// Lines that could not be written to standard error since the start.
uint64_t FailedLogWrites();
/// Called, under the logger's lock, after each line standard error did not
/// take (for a metric); set once at start-up, empty removes it.
void SetLogWriteFailureHook(std::function<void()> hook);

/// "yyyy/mm/dd hh:mm:ss file:line: " in local time; `file` is cut to the
/// part after its last '/'.
std::string LogHeader(std::chrono::system_clock::time_point t, std::string_view file, int line);

/// Writes one line with the header of the given call site.
void WriteLogLine(std::string_view file, int line, std::string_view message);
/// Lines that one step logs back to back, each with its own call site,
/// written together in one write when the batch is flushed or ends: a
/// request's lines cost one system call instead of one each. They carry the
/// time they are written at; another thread's line never comes between them.
class LogBatch {
 public:
  LogBatch() = default;
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void Add(std::string_view file, int line, std::string message);
  /// Writes the lines kept so far, if any.
  void Flush();

 private:
  struct Line {
    std::string_view file;  // a __FILE__, which lives as long as the program
    int line;
    std::string message;
  };
  std::vector<Line> lines_;
};

/// Writes the line, then ends the process with exit status 1.
[[noreturn]] void WriteFatalLogLine(std::string_view file, int line, std::string_view message);

}  // namespace utils

#define LOG(...) ::utils::WriteLogLine(__FILE__, __LINE__, ::utils::JoinOperands(__VA_ARGS__))
#define LOGF(...) ::utils::WriteLogLine(__FILE__, __LINE__, ::utils::FormatOperands(__VA_ARGS__))
#define LOG_INTO(batch, ...) (batch).Add(__FILE__, __LINE__, ::utils::JoinOperands(__VA_ARGS__))
#define LOG_FATAL(...) \
  ::utils::WriteFatalLogLine(__FILE__, __LINE__, ::utils::JoinOperands(__VA_ARGS__))
#define LOGF_FATAL(...) \
  ::utils::WriteFatalLogLine(__FILE__, __LINE__, ::utils::FormatOperands(__VA_ARGS__))
