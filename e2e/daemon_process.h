#pragma once

// Runs the Quenvar executable as a child process for black-box tests: its
// own working directory and environment, standard error collected line by
// line, the exit status, and a stop once it has done what a test needs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {

struct DaemonOptions {
  /// The executable; empty: this build's Quenvar.
  std::string path;
  std::vector<std::string> args;
  /// The whole environment of the child (nothing is inherited).
  std::map<std::string, std::string> env;
  /// The child's working directory.
  std::string cwd;
  /// Standard input and output are pipes whose other ends are already
  /// closed (input at its end, output without a reader), as an `stdio:`
  /// node that went away leaves them; /dev/null otherwise.
  bool stdioPeerGone = false;
};

class Daemon {
 public:
  /// Starts the daemon; Running() is false when that failed.
  explicit Daemon(const DaemonOptions& options);
  /// Kills the daemon when it still runs.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Reads standard error until a line contains `text` (true), or the daemon
  /// ends or the time runs out (false).
  bool WaitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// The same, returning the line's message (without its header); none when
  /// no such line came. Like WaitForLine, the next search starts after it.
  std::optional<std::string> WaitForMessage(
      const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Waits for the daemon to end by itself; its exit status, or none when it
  /// was killed by a signal or the time ran out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Kills the daemon (it has no orderly stop) and reaps it.
  void Stop();
  /// Reads what standard error has now, then closes the reading end, as a
  /// log reader that exits: the daemon's next line meets a pipe without a
  /// reader.
  void CloseStderr();

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !reaped_; }
  /// Standard error so far, whole.
  const std::string& Stderr() const { return stderr_; }
  /// The lines so far without their "date time file:line: " header.
  std::vector<std::string> Messages() const;
  /// The same, up to and with the line the last WaitForLine or WaitForMessage
  /// found: what was read beyond it (a scheduled task's line logged right
  /// after the started line, say) is left out, so the last one is that line.
  std::vector<std::string> MessagesThroughMatch() const;
  /// The same, only the lines logged from these source files ("daemon.cpp",
  /// say): the scheduled tasks start before the started line, so their first
  /// lines may come among start-up's own.
  std::vector<std::string> MessagesThroughMatchFrom(const std::set<std::string>& files) const;
  /// The TCP ports the daemon listens on (from /proc).
  std::vector<int> ListeningPorts() const;
  /// ListeningPorts once there is one (the daemon listens only after its
  /// "started" line); empty when the time runs out first.
  std::vector<int> WaitListening(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // Reads what standard error has, waiting up to `timeout`; false at its end.
  bool ReadSome(std::chrono::milliseconds timeout);
  void Reap(int options);

  pid_t pid_ = -1;
  int stderrFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string stderr_;
  size_t scanned_ = 0;
};

/// The path of the Quenvar executable under test.
std::string DaemonPath();

/// A TCP port on which only the daemons this process starts can listen,
/// for as long as it lives (0 when none could be had).
int FreePort();

/// Holds `port` as FreePort holds its ports from the moment it is free
/// (within `timeout`) until the object goes: while a node is away, no other
/// process on the machine is given its port, and the node's next start on it
/// still binds.
class PortHold {
 public:
  PortHold(int port, std::chrono::milliseconds timeout);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace e2e
