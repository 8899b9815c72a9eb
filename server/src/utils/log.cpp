#include "utils/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include "base/quote.h"

namespace utils {
namespace {

struct Logger {
  std::mutex mu;
  LogSink sink;                               // empty: standard error
  std::shared_ptr<const base::IClock> clock;  // null: the system clock
  std::function<void()> onFailedWrite;
  std::atomic<uint64_t> failedWrites{0};
  // The date and time of the last line: the lines of one second share it.
  std::time_t shownSecond = -1;
  std::string shownDateTime;
};

// "year/month/day hour:minute:second " in local time.
std::string DateTime(std::time_t secs) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Logger& TheLogger() {
  // Never destroyed, so threads still logging while the process ends find it.
  static Logger* logger = new Logger;
  return *logger;
}

// False when the line could not be written whole (EPIPE once the reader of
// a pipe is gone, SIGPIPE being ignored; EBADF, ENOSPC, EAGAIN...).
bool WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view ShortFileName(std::string_view file) {
  size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// Appends one line, header and line end included, to `text`.
void AppendLine(std::string& text, const std::string& dateTime, std::string_view file, int line,
                std::string_view message) {
  text += dateTime;
  fmt::format_to(std::back_inserter(text), "{}:{}: ", ShortFileName(file), line);
  // One call, one line: a line break or other control byte inside the
  // message is escaped, so no text can start a line of its own.
  std::string_view body = message;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (HasControlByte(body)) {
    text += base::OneLine(body);
  } else {
    text += body;
  }
  text += '\n';
}

// The date and time for a line written now; under the logger's lock.
const std::string& LineDateTime(Logger& logger) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      logger.clock ? logger.clock->Now() : std::chrono::system_clock::now());
  if (secs != logger.shownSecond) {
    logger.shownDateTime = DateTime(secs);
    logger.shownSecond = secs;
  }
  return logger.shownDateTime;
}

// Hands whole lines to the sink one at a time, or writes them to standard
// error in one write; under the logger's lock.
void Deliver(Logger& logger, std::string_view text, size_t lines) {
  if (logger.sink) {
    while (!text.empty()) {
      const size_t end = text.find('\n') + 1;
      logger.sink(text.substr(0, end));
      text.remove_prefix(end);
    }
  } else if (!WriteStderr(text)) {
    logger.failedWrites.fetch_add(lines, std::memory_order_relaxed);
    if (logger.onFailedWrite) {
      for (size_t i = 0; i < lines; ++i) logger.onFailedWrite();
    }
  }
}

// Writes one line. The last line (a fatal one) ends the process with the
// lock still held, so that no other thread's line can follow it.
void Emit(std::string_view file, int line, std::string_view message, bool last = false) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  const std::string& dateTime = LineDateTime(logger);
  std::string text;
  text.reserve(dateTime.size() + 32 + message.size());
  AppendLine(text, dateTime, file, line, message);
  Deliver(logger, text, 1);
  if (last) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.sink = std::move(sink);
}

uint64_t FailedLogWrites() {
  return TheLogger().failedWrites.load(std::memory_order_relaxed);
}

void SetLogWriteFailureHook(std::function<void()> hook) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.onFailedWrite = std::move(hook);
}

void SetLogClock(std::shared_ptr<const base::IClock> clock) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.clock = std::move(clock);
}

std::string LogHeader(std::chrono::system_clock::time_point t, std::string_view file, int line) {
  return fmt::format("{}{}:{}: ", DateTime(std::chrono::system_clock::to_time_t(t)),
                     ShortFileName(file), line);
}

void WriteLogLine(std::string_view file, int line, std::string_view message) {
  Emit(file, line, message);
}

LogBatch::~LogBatch() {
  Flush();
}

void LogBatch::Add(std::string_view file, int line, std::string message) {
  lines_.push_back({file, line, std::move(message)});
}

void LogBatch::Flush() {
  if (lines_.empty()) return;
  size_t size = 0;
  for (const auto& l : lines_) size += l.message.size() + 64;
  Logger& logger = TheLogger();
  {
    std::lock_guard lock(logger.mu);
    const std::string& dateTime = LineDateTime(logger);
    std::string text;
    text.reserve(size);
    for (const auto& l : lines_) AppendLine(text, dateTime, l.file, l.line, l.message);
    Deliver(logger, text, lines_.size());
  }
  lines_.clear();
}

void WriteFatalLogLine(std::string_view file, int line, std::string_view message) {
  Emit(file, line, message, /*last=*/true);
  std::_Exit(1);  // not reached
}

}  // namespace utils
