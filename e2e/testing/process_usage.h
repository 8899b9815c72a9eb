#pragma once

// What a running process uses, read from /proc/<pid>/status (Linux).

#include <sys/types.h>

#include <fstream>
#include <string>

namespace e2e::testing {

struct ProcessUsage {
  int threads = 0;  // "Threads:"
  long rssKiB = 0;  // "VmRSS:", in KiB
};

/// Zeros for a process that is gone.
inline ProcessUsage UsageOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  ProcessUsage u;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
  }
  return u;
}

}  // namespace e2e::testing
