#pragma once

// What the black-box scenarios of the daemon share: one command of a JS
// driver script, the environment and flags of a daemon of its own on a
// development chain, the check that it started listening, and polling.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "base/testing/node_oracle.h"
#include "e2e/daemon_process.h"

namespace e2e::testing {

/// A text field of a JSON object; "" when it is missing or not a text.
inline std::string Str(const boost::json::value& v, const char* key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

/// A text field that must be there: a missing field or one of another type
/// throws, which fails the test.
inline std::string Field(const boost::json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

/// One command of a driver script (e2e/*_driver.js); a failure of the
/// script fails the test and answers an empty object.
inline boost::json::value Drive(const char* script, boost::json::object command) {
  auto out = testutil::RunNodeOracle(script, command);
  EXPECT_FALSE(out.err) << out.err.Message();
  if (out.err) return boost::json::object{};
  if (out.value().is_object() && out.value().as_object().contains("driverError")) {
    ADD_FAILURE() << script << " " << boost::json::serialize(command.at("op")) << ": "
                  << Str(out.value(), "driverError");
    return boost::json::object{};
  }
  return out.value();
}

/// The environment of a daemon in `work`: this process's PATH (or a
/// default) and `work` as PWD, nothing else inherited.
inline std::map<std::string, std::string> DaemonEnv(const std::string& work) {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}, {"PWD", work}};
}

/// `env` with the daemon's wall clock moved `offset` (faketime syntax,
/// "+400s") ahead; its steady clock, which paces its waits, is left alone.
inline std::map<std::string, std::string> WithFakedWallClock(std::map<std::string, std::string> env,
                                                             const std::string& offset) {
  env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  env["FAKETIME"] = offset;
  env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  env["DONT_FAKE_MONOTONIC"] = "1";
  // Under AddressSanitizer the preloaded library comes before its runtime.
  env["ASAN_OPTIONS"] +=
      env["ASAN_OPTIONS"].empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
  return env;
}

/// A daemon of its own in `work` on the chain at `nodeUrl` with the hub
/// `hub`, serving on `port` under `url`, with the short pauses of the test
/// setting.
inline DaemonOptions RelayDaemonOptions(const std::string& work, const std::string& nodeUrl,
                                        const std::string& hub, int port, const std::string& url) {
  DaemonOptions o;
  o.cwd = work;
  o.env = DaemonEnv(work);
  o.args = {"-EthereumNodeUrl",
            nodeUrl,
            "-RelayHubAddress",
            hub,
            "-Workdir",
            work,
            "-Port",
            std::to_string(port),
            "-Url",
            url,
            "-ShortSleep"};
  return o;
}

/// Whether the daemon logged its started line and then listens.
inline ::testing::AssertionResult Started(Daemon& d) {
  if (!d.WaitForLine("Quenvar started.Listening on port:")) {
    return ::testing::AssertionFailure() << "no started line:\n" << d.Stderr();
  }
  if (d.WaitListening().empty()) {
    return ::testing::AssertionFailure() << "started but not listening:\n" << d.Stderr();
  }
  return ::testing::AssertionSuccess();
}

/// Polls `done` every 100 ms until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace e2e::testing
