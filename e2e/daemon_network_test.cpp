// The relay's life on a network that is not a fresh development chain: a
// stake below StakeAmount, a chain of thousands of blocks behind a node that
// refuses wide log ranges, a restart after the unstake without a configured
// owner, and a node that answers one request in ten with HTTP 429. Each
// runs the Quenvar executable with -ShortSleep on a development chain of
// its own, with e2e/ops_rpc_proxy.js before it where the node is to
// misbehave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"
#include "e2e/ops_e2e.h"

namespace e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ops::FaultProxy;
using ops::Http;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 60s;  // far above what any step takes
const std::string kOneEther = "1000000000000000000";
const std::string kHalfEther = "500000000000000000";

class NetworkLife : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = OwnChain::Start(dir / "chain");
    ASSERT_TRUE(started.ok()) << started.err.Message();
    chain = std::move(started.value());
    port = FreePort();
    url = "http://127.0.0.1:" + std::to_string(port);
    owner = chain->Text("relayOwner.address");
  }

  // The daemon on `nodeUrl` (the chain's own node when empty).
  std::unique_ptr<Daemon> StartDaemon(const std::vector<std::string>& extra = {},
                                      const std::string& nodeUrl = "") {
    DaemonOptions o;
    o.cwd = dir.Path();
    o.env = {{"PWD", dir / "work"}, {"TZ", "UTC"}, {"PATH", "/usr/bin:/bin"}};
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) o.env[name] = v;
    }
    o.args = {"-EthereumNodeUrl",
              nodeUrl.empty() ? chain->Text("rpcUrl") : nodeUrl,
              "-RelayHubAddress",
              chain->Text("hub"),
              "-Workdir",
              dir / "work",
              "-Url",
              url,
              "-ShortSleep"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<Daemon>(o);
    EXPECT_TRUE(d->Running());
    return d;
  }
  std::string RelayAddress(Daemon& d) {
    auto line = d.WaitForMessage("key extracted. addr: ", kWait);
    EXPECT_TRUE(line.has_value()) << d.Stderr();
    return line ? line->substr(std::string("key extracted. addr: ").size()) : "";
  }
  std::string MustClient(const std::string& command, const std::vector<std::string>& args) {
    ClientRun run = RunClient(chain->InfoFile(), command, args);
    EXPECT_EQ(run.status, 0) << command << ": " << run.out;
    return run.out;
  }
  boost::multiprecision::cpp_int Balance(const std::string& account) {
    std::string out = MustClient("balance", {"--address", account});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? 0 : boost::multiprecision::cpp_int(out);
  }
  size_t Events(const std::string& relay, const std::string& event) {
    auto v = ClientJson(chain->InfoFile(), "events", {"--relay", relay});
    size_t n = 0;
    if (v.ok() && v.value().is_array()) {
      for (const auto& e : v.value().as_array()) {
        if (e.is_object() && e.as_object().contains("event") &&
            e.as_object().at("event") == json::value(event)) {
          ++n;
        }
      }
    }
    return n;
  }
  // Staked and funded by the owner (one ether each), registered, then
  // removed by the owner and seen so by the relay.
  void RegisterThenRemove(Daemon& d, const std::string& relay) {
    MustClient("stake",
               {"--relay", relay, "--stake", kOneEther, "--delay", "30", "--fund", kOneEther});
    ASSERT_TRUE(d.WaitForLine("Done registering", kWait)) << d.Stderr();
    MustClient("remove", {"--relay", relay});
    ASSERT_TRUE(d.WaitForLine("Relay removed. Listening to Unstaked event", kWait)) << d.Stderr();
  }
  void Limits(FaultProxy& proxy, int maxLogRange, int every429) {
    json::object o{{"maxLogRange", maxLogRange}, {"every429", every429}};
    EXPECT_EQ(Http(proxy.Url(), "POST", "/__limits", json::serialize(o)).status, 200);
  }
  json::object Stats(FaultProxy& proxy) {
    return json::parse(Http(proxy.Url(), "GET", "/__stats", "").body).as_object();
  }

  testutil::TempDir dir{"quenvar-network"};
  std::unique_ptr<OwnChain> chain;
  int port = 0;
  std::string url, owner;
};

// Half of StakeAmount: a registration would never count, so none is paid
// for, the log names both amounts and the relay stays not ready.
TEST_F(NetworkLife, StakeBelowStakeAmountRegistersNothing) {
  auto d = StartDaemon({"-StakeAmount", kOneEther});
  const std::string relay = RelayAddress(*d);
  MustClient("stake",
             {"--relay", relay, "--stake", kHalfEther, "--delay", "30", "--fund", kOneEther});
  const std::string line = "Stake of " + kHalfEther + " wei is below StakeAmount of " + kOneEther +
                           " wei: not registering until the owner adds to it";
  ASSERT_TRUE(d->WaitForLine(line, kWait)) << d->Stderr();
  // Several keepAlive periods (6 s each with -ShortSleep) would be long; the
  // stake check comes first in every run, so a second of them shows it.
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(d->Stderr(), Not(HasSubstr("Registering relay...")));
  EXPECT_EQ(Events(relay, "RelayAdded"), 0u);
  EXPECT_THAT(Http(url, "GET", "/getaddr", "").body, HasSubstr("\"Ready\":false"));
}

// A chain of thousands of blocks behind a node that refuses log ranges over
// 1,000 blocks (a query from block 0 is refused): the relay registers, sees
// its removal and its unstake, and returns its balance, without one refused
// query.
TEST_F(NetworkLife, CappedLogRangesOnALongChain) {
  // Mined before the relay starts: blocks mined while it polls come slowly.
  MustClient("mine", {"--blocks", "2500"});
  FaultProxy proxy(chain->Text("rpcUrl"));
  ASSERT_FALSE(proxy.Url().empty());
  Limits(proxy, 1000, 0);
  auto d = StartDaemon({"-LogBlockRange", "1000"}, proxy.Url());
  const std::string relay = RelayAddress(*d);
  ASSERT_NO_FATAL_FAILURE(RegisterThenRemove(*d, relay));
  const auto ownerBefore = Balance(owner);
  MustClient("unstake", {"--relay", relay});
  EXPECT_EQ(d->WaitExit(kWait), 1) << d->Stderr();
  EXPECT_EQ(d->Messages().back(), "http: Server closed");
  EXPECT_EQ(Balance(relay), 0);
  EXPECT_GT(Balance(owner), ownerBefore);
  EXPECT_EQ(Stats(proxy).at("rangeRefusals").to_number<int64_t>(), 0) << d->Stderr();
}

// Unstaked while the daemon was down, restarted without -OwnerAddress (the
// hub no longer reports an owner): the owner comes from the relay's own
// RelayAdded events, the balance goes back and the daemon ends.
TEST_F(NetworkLife, RestartAfterTheUnstakeWithoutAnOwnerReturnsTheBalance) {
  auto d = StartDaemon();
  const std::string relay = RelayAddress(*d);
  ASSERT_NO_FATAL_FAILURE(RegisterThenRemove(*d, relay));
  d->Stop();
  MustClient("unstake", {"--relay", relay});
  const auto ownerBefore = Balance(owner);

  d = StartDaemon();
  EXPECT_EQ(d->WaitExit(kWait), 1) << d->Stderr();
  EXPECT_THAT(d->Stderr(),
              HasSubstr("Owner is " + owner + " (from the relay's RelayAdded events)"));
  EXPECT_EQ(d->Messages().back(), "http: Server closed");
  EXPECT_EQ(Balance(relay), 0);
  EXPECT_GT(Balance(owner), ownerBefore);
}

// One request in ten refused with HTTP 429: once staked and serving, the
// relay never goes back to waiting for its stake.
TEST_F(NetworkLife, OneRequestInTenRefusedKeepsTheRelayStaked) {
  FaultProxy proxy(chain->Text("rpcUrl"));
  ASSERT_FALSE(proxy.Url().empty());
  auto d = StartDaemon({}, proxy.Url());
  const std::string relay = RelayAddress(*d);
  MustClient("stake",
             {"--relay", relay, "--stake", kOneEther, "--delay", "30", "--fund", kOneEther});
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  ASSERT_TRUE(d->WaitForLine("GasPrice:", kWait)) << d->Stderr();
  const size_t served = d->Stderr().size();
  Limits(proxy, 0, 10);
  std::this_thread::sleep_for(3s);
  EXPECT_GT(Stats(proxy).at("tooMany").to_number<int64_t>(), 10);
  EXPECT_THAT(d->Stderr().substr(served), Not(HasSubstr("Waiting for stake...")));
}

}  // namespace
}  // namespace e2e
