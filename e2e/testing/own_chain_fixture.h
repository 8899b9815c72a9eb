#pragma once

// The fixture of the whole-life scenarios: a development chain of their own
// (OwnChain), the port and URL their daemon serves on, and what each of them
// does with it: start the daemon on the chain, read its address, run the JS
// client as the owner, the sender or the chain's operator.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"
#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"

namespace e2e::testing {

class OwnChainTest : public ::testing::Test {
 protected:
  /// Far above what any step takes, also under a sanitizer.
  static constexpr std::chrono::seconds kWait{60};

  /// Work files in a temporary directory named after `prefix`.
  explicit OwnChainTest(std::string_view prefix) : dir(prefix) {}

  /// Starts the chain (scripts/devchain's `node`, a block every `blockTime`
  /// seconds) and chooses the daemon's port; for SetUp.
  void StartChain(const std::string& blockTime = "0.1", const std::string& node = "anvil") {
    ASSERT_FALSE(dir.Path().empty());
    auto started = OwnChain::Start(dir / "chain", blockTime, node);
    ASSERT_TRUE(started.ok()) << started.err.Message();
    chain = std::move(started.value());
    port = FreePort();
    url = "http://127.0.0.1:" + std::to_string(port);
    owner = chain->Text("relayOwner.address");
  }

  /// The daemon's environment: its work directory as PWD, UTC for the
  /// local times in its log, this process's PATH (or a default) and the
  /// sanitizer settings of the test run.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env{{"PWD", dir / "work"}, {"TZ", "UTC"}};
    for (const char* name : {"PATH", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    if (!env.contains("PATH")) env["PATH"] = "/usr/bin:/bin";
    return env;
  }

  /// The daemon on the chain's hub with -ShortSleep and the `extra` flags,
  /// talking to `nodeUrl` (the chain's own node when empty).
  std::unique_ptr<Daemon> StartDaemon(std::map<std::string, std::string> env,
                                      const std::vector<std::string>& extra = {},
                                      const std::string& nodeUrl = "") {
    DaemonOptions o;
    o.cwd = dir.Path();
    o.env = std::move(env);
    o.args = chain->RelayFlags();
    if (!nodeUrl.empty()) o.args.at(1) = nodeUrl;  // the value of -EthereumNodeUrl
    o.args.insert(o.args.end(), {"-Workdir", dir / "work", "-Url", url, "-ShortSleep"});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<Daemon>(o);
    EXPECT_TRUE(d->Running());
    return d;
  }

  /// The relay's address from the daemon's "key extracted. addr:" line.
  std::string RelayAddress(Daemon& d) {
    static const std::string kLine = "key extracted. addr: ";
    auto line = d.WaitForMessage(kLine, kWait);
    EXPECT_TRUE(line.has_value()) << d.Stderr();
    return line ? line->substr(kLine.size()) : "";
  }

  /// A client command that must succeed; its output.
  std::string MustClient(const std::string& command, const std::vector<std::string>& args) {
    ClientRun run = RunClient(chain->InfoFile(), command, args);
    EXPECT_EQ(run.status, 0) << command << ": " << run.out;
    return run.out;
  }
  /// A client command that must print JSON; its value (null when it did not).
  boost::json::value MustJson(const std::string& command, const std::vector<std::string>& args) {
    auto v = ClientJson(chain->InfoFile(), command, args);
    EXPECT_TRUE(v.ok()) << v.err.Message();
    return v.ok() ? v.value() : boost::json::value();
  }

  /// The hub's events of `event` for `relay`, in the order it holds them.
  std::vector<boost::json::object> Events(const std::string& relay, const std::string& event) {
    std::vector<boost::json::object> out;
    boost::json::value v = MustJson("events", {"--relay", relay});
    if (!v.is_array()) return out;
    for (const auto& e : v.as_array()) {
      if (e.is_object() && e.as_object().contains("event") &&
          e.as_object().at("event") == boost::json::value(event)) {
        out.push_back(e.as_object());
      }
    }
    return out;
  }

  /// The daemon's end once the owner has unstaked the relay.
  struct BalanceTransfer {
    std::string wei;   ///< the balance sent, from "Sending N wei to owner address"
    std::string hash;  ///< the transfer's hash, from its "tx sent:" line
  };
  /// Waits for the daemon to send the relay's balance to the owner and to
  /// end with status 1 after "http: Server closed"; a missing step is a fatal
  /// failure (call it under ASSERT_NO_FATAL_FAILURE).
  void AwaitBalanceSentToOwner(Daemon& d, BalanceTransfer& out) {
    auto sending = d.WaitForMessage("wei to owner address " + owner, kWait);
    ASSERT_TRUE(sending.has_value()) << d.Stderr();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(*sending, m, std::regex("Sending ([0-9]+) wei to owner address .*")));
    out.wei = m[1];
    auto sent = d.WaitForMessage("SendBalanceToOwner(to=" + owner + ") tx sent: ", kWait);
    ASSERT_TRUE(sent.has_value()) << d.Stderr();
    ASSERT_TRUE(std::regex_search(*sent, m, std::regex("tx sent: (0x[0-9a-f]{64})")));
    out.hash = m[1];
    EXPECT_EQ(d.WaitExit(kWait), 1) << d.Stderr();
    const auto messages = d.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "http: Server closed");
  }

  testutil::TempDir dir;
  std::unique_ptr<OwnChain> chain;
  int port = 0;
  std::string url, owner;
};

}  // namespace e2e::testing
