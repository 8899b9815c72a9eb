// The daemon as a process: time from exec to its "started" line, with a key
// file already there (one scrypt run) and with a new key made at start (four:
// the encryption, the write check, the unlock and the read), and its resident
// memory once it listens and idles. The node URL names a closed port
// (nothing is sent to the node at start-up), so the figures are the daemon's
// own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/daemon_process.h"
#include "e2e/testing/process_usage.h"

namespace {

constexpr const char* kStarted = "Quenvar started.Listening on port: ";

struct WorkDir {
  WorkDir() {
    char tmpl[] = "/tmp/quenvar-daemon-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~WorkDir() { std::filesystem::remove_all(path); }
  std::string path;
};

e2e::DaemonOptions Options(const std::string& work) {
  e2e::DaemonOptions o;
  o.cwd = work;
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"PWD", work}};
  o.args = {"-EthereumNodeUrl", "http://127.0.0.1:1", "-Workdir", work, "-Port", "0"};
  return o;
}

// Seconds from the start of the process to its "started" line.
double StartOnce(const std::string& work, benchmark::State& state) {
  auto begin = std::chrono::steady_clock::now();
  e2e::Daemon d(Options(work));
  if (!d.WaitForLine(kStarted)) {
    state.SkipWithError(("no started line: " + d.Stderr()).c_str());
    return 0;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_StartupExistingKey(benchmark::State& state) {
  WorkDir work;
  StartOnce(work.path, state);  // makes the key file
  for (auto _ : state) state.SetIterationTime(StartOnce(work.path, state));
}
BENCHMARK(BM_StartupExistingKey)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_StartupNewKey(benchmark::State& state) {
  for (auto _ : state) {
    WorkDir work;
    state.SetIterationTime(StartOnce(work.path, state));
  }
}
BENCHMARK(BM_StartupNewKey)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// VmRSS in KiB of a process.
double ResidentKiB(pid_t pid) {
  return static_cast<double>(e2e::testing::UsageOf(pid).rssKiB);
}

void BM_IdleResidentMemory(benchmark::State& state) {
  WorkDir work;
  for (auto _ : state) {
    e2e::Daemon d(Options(work.path));
    if (!d.WaitForLine(kStarted) || d.WaitListening().empty()) {
      state.SkipWithError("daemon did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["VmRSS_KiB"] = ResidentKiB(d.Pid());
  }
}
BENCHMARK(BM_IdleResidentMemory)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
