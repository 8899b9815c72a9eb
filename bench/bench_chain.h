#pragma once

// The development chain a benchmark runs on: the one QUENVAR_DEVCHAIN_INFO
// names, or a chain of its own started here with scripts/devchain and
// stopped by Stop. And the "--requests N" flag the request benchmarks take.

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace bench {

class BenchChain {
 public:
  /// `sourceDir` holds scripts/devchain.
  explicit BenchChain(std::string sourceDir) : source_(std::move(sourceDir)) {
    if (const char* file = std::getenv("QUENVAR_DEVCHAIN_INFO")) {
      info_ = file;
      return;
    }
    char tmpl[] = "/tmp/quenvar-bench-chain-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    own_ = tmpl;
    std::string cmd = "node '" + source_ + "/scripts/devchain' start '" + own_ + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      error_ = "could not start the development chain";
      std::filesystem::remove_all(own_);
      own_.clear();
      return;
    }
    info_ = own_ + "/info.json";
  }
  ~BenchChain() { (void)Stop(); }  // a failure here was reported by an earlier Stop, or goes
  BenchChain(const BenchChain&) = delete;
  BenchChain& operator=(const BenchChain&) = delete;

  /// The chain's info.json; empty when none could be had (see Error).
  const std::string& InfoFile() const { return info_; }
  const std::string& Error() const { return error_; }

  /// Stops a chain of its own and removes its directory; "" or the reason it
  /// would not stop. Nothing to do for a chain named by the environment.
  std::string Stop() {
    if (own_.empty()) return "";
    std::string cmd = "node '" + source_ + "/scripts/devchain' stop '" + own_ + "' >/dev/null";
    std::string err = std::system(cmd.c_str()) != 0 ? "could not stop the development chain" : "";
    std::filesystem::remove_all(own_);
    own_.clear();
    return err;
  }

 private:
  std::string source_;
  std::string own_;
  std::string info_;
  std::string error_;
};

/// The value of "--requests N" among the arguments, or `fallback`.
inline size_t RequestsFlag(int argc, char** argv, size_t fallback) {
  size_t n = fallback;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0) n = std::stoul(argv[i + 1]);
  }
  return n;
}

}  // namespace bench
