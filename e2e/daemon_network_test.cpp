// The relay's life on a network that is not a fresh development chain: a
// stake below StakeAmount, a chain of thousands of blocks behind a node that
// refuses wide log ranges, a restart after the unstake without a configured
// owner, a node that answers one request in ten with HTTP 429, a
// registration window of a few seconds, and a node that drops a relayed
// transaction from its pool. Each
// runs the Quenvar executable with -ShortSleep on a development chain of
// its own, with e2e/ops_rpc_proxy.js before it where the node is to
// misbehave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"
#include "e2e/ops_e2e.h"
#include "e2e/testing/own_chain_fixture.h"

namespace e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ops::FaultProxy;
using ops::Http;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOneEther = "1000000000000000000";
const std::string kHalfEther = "500000000000000000";

class NetworkLife : public testing::OwnChainTest {
 protected:
  NetworkLife() : OwnChainTest("quenvar-network") {}

  void SetUp() override { StartChain(); }

  // The daemon on `nodeUrl` (the chain's own node when empty).
  std::unique_ptr<Daemon> StartDaemon(const std::vector<std::string>& extra = {},
                                      const std::string& nodeUrl = "") {
    return OwnChainTest::StartDaemon(Env(), extra, nodeUrl);
  }
  // Stakes and funds the relay while its daemon is down, holds mining and
  // starts the daemon again, which sends its registration: the hash of that
  // pending transaction (empty, with a failure, when none was sent). The
  // daemon in `d`, the relay's address in `relay`.
  std::string RegistrationLeftPending(std::unique_ptr<Daemon>& d, std::string& relay) {
    d = StartDaemon();
    relay = RelayAddress(*d);
    d->Stop();
    MustClient("stake",
               {"--relay", relay, "--stake", kOneEther, "--delay", "30", "--fund", kOneEther});
    MustClient("mining", {"--interval", "0"});
    d = StartDaemon();
    auto sent = d->WaitForMessage("tx sent: ", kWait);
    std::smatch m;
    if (!sent || sent->find("RegisterRelay(") == std::string::npos ||
        !std::regex_search(*sent, m, std::regex("tx sent: (0x[0-9a-f]{64})"))) {
      ADD_FAILURE() << "no registration sent:\n" << d->Stderr();
      return "";
    }
    return m[1];
  }
  boost::multiprecision::cpp_int Balance(const std::string& account) {
    std::string out = MustClient("balance", {"--address", account});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? 0 : boost::multiprecision::cpp_int(out);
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
  bool Ready() {
    return Http(url, "GET", "/getaddr", "").body.find("\"Ready\":true") != std::string::npos;
  }
  bool WaitReady(Daemon& d) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!Ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      d.WaitForLine("\n", 100ms);  // reads the log meanwhile, so the daemon never blocks on it
    }
    return true;
  }
  // A JSON client command's object ("tx --hash H").
  json::object MustObject(const std::string& command, const std::vector<std::string>& args) {
    auto v = ClientJson(chain->InfoFile(), command, args);
    EXPECT_TRUE(v.ok() && v.value().is_object()) << (v.ok() ? "" : v.err.Message());
    return v.ok() && v.value().is_object() ? v.value().as_object() : json::object();
  }
  // A relayed request left unmined ("relay --wait no"): its hash and the
  // relay's nonce.
  std::pair<std::string, std::string> RelayUnmined(Daemon& d,
                                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--url", url, "--wait", "no"};
    args.insert(args.end(), extra.begin(), extra.end());
    ClientRun run = RunClient(chain->InfoFile(), "relay", args);
    EXPECT_EQ(run.status, 0) << run.out << d.Stderr();
    std::smatch m;
    if (!std::regex_search(run.out, m,
                           std::regex("transaction (0x[0-9a-f]{64}), relay nonce ([0-9]+)"))) {
      ADD_FAILURE() << run.out;
      return {};
    }
    return {m[1], m[2]};
  }
  void Limits(FaultProxy& proxy, int maxLogRange, int every429) {
    json::object o{{"maxLogRange", maxLogRange}, {"every429", every429}};
    EXPECT_EQ(Http(proxy.Url(), "POST", "/__limits", json::serialize(o)).status, 200);
  }
  json::object Stats(FaultProxy& proxy) {
    return json::parse(Http(proxy.Url(), "GET", "/__stats", "").body).as_object();
  }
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
  EXPECT_EQ(Events(relay, "RelayAdded").size(), 0u);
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

// A registration window of 150 blocks on a chain of ten blocks a second
// lasts 15 s, less than two keepAlive periods (6 s each with -ShortSleep):
// each registration is renewed before it leaves the window, so across
// several windows the relay never stops serving for want of one.
TEST_F(NetworkLife, ShortRegistrationWindowKeepsTheRelayServing) {
  auto d = StartDaemon({"-RegistrationBlockRate", "150"});
  const std::string relay = RelayAddress(*d);
  MustClient("stake",
             {"--relay", relay, "--stake", kOneEther, "--delay", "30", "--fund", kOneEther});
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  ASSERT_TRUE(WaitReady(*d)) << d->Stderr();
  const size_t registered = d->Stderr().size();
  // Two windows; a lapse would show as the relay's "no registration" line
  // within a quarter of a second (the readiness run of -ShortSleep), and as
  // "Ready":false until the next keepAlive run.
  const auto until = std::chrono::steady_clock::now() + 32s;
  int notReady = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (!Ready()) ++notReady;
    d->WaitForLine("\n", 500ms);
  }
  EXPECT_EQ(notReady, 0);
  EXPECT_THAT(d->Stderr().substr(registered),
              Not(HasSubstr("Could not receive RelayAdded() events for our relay")));
  EXPECT_GE(Events(relay, "RelayAdded").size(), 3u);
  EXPECT_TRUE(d->Running());
}

// The node drops a relayed transaction from its pool (pool pressure, a node
// restart) while the relay is down: the restarted relay hands the stored
// transaction to the node again as signed, so its client's hash is the one
// mined, and the next request gets the next nonce instead of taking its
// place.
TEST_F(NetworkLife, DroppedTransactionAndARestartLoseNoClientsTransaction) {
  auto d = StartDaemon();
  const std::string relay = RelayAddress(*d);
  MustClient("stake",
             {"--relay", relay, "--stake", kOneEther, "--delay", "30", "--fund", kOneEther});
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  ASSERT_TRUE(WaitReady(*d)) << d->Stderr();

  MustClient("mining", {"--interval", "0"});
  const auto [first, firstNonce] = RelayUnmined(*d);
  ASSERT_FALSE(first.empty());
  d->Stop();  // SIGKILL
  MustClient("drop", {"--hash", first});
  ASSERT_EQ(MustObject("tx", {"--hash", first}).at("known"), json::value(false));

  d = StartDaemon();
  ASSERT_TRUE(d->WaitForLine(
      "stored transaction " + first + " with nonce " + firstNonce + " sent again to the node",
      kWait))
      << d->Stderr();
  ASSERT_TRUE(WaitReady(*d)) << d->Stderr();
  const auto [second, secondNonce] = RelayUnmined(*d, {"--sender", "3"});
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(std::stoull(secondNonce), std::stoull(firstNonce) + 1);

  MustClient("mine", {"--blocks", "1"});
  for (const auto& [hash, nonce] : {std::pair{first, firstNonce}, std::pair{second, secondNonce}}) {
    json::object tx = MustObject("tx", {"--hash", hash});
    ASSERT_EQ(tx.at("known"), json::value(true)) << hash;
    EXPECT_EQ(IntegerText(tx.at("status")), "1") << hash;
    EXPECT_EQ(IntegerText(tx.at("nonce")), nonce) << hash;
  }
  MustClient("mining", {"--interval", "1"});
}

// A registration left pending by a kill (mining held) is found in the store
// by the next daemon, which waits for it instead of paying for another:
// exactly one registration is mined.
TEST_F(NetworkLife, RegistrationPendingAcrossAKillIsMinedOnce) {
  std::unique_ptr<Daemon> d;
  std::string relay;
  const std::string hash = RegistrationLeftPending(d, relay);
  ASSERT_FALSE(hash.empty());
  d->Stop();  // SIGKILL, the registration still pending

  d = StartDaemon();
  ASSERT_TRUE(
      d->WaitForLine("Stored registration " + hash + " with nonce 0 may still be pending", kWait))
      << d->Stderr();
  ASSERT_TRUE(d->WaitForLine("RegisterRelay waiting for the pending transaction " + hash, kWait))
      << d->Stderr();
  MustClient("mining", {"--interval", "1"});
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  EXPECT_EQ(Events(relay, "RelayAdded").size(), 1u);
  EXPECT_THAT(d->Stderr(), Not(HasSubstr("tx sent: ")));
}

// Mining held back for longer than the receipt wait after the registration
// is sent: the wait runs out, the next try waits for the same transaction
// instead of paying for another, and exactly one registration is mined.
TEST_F(NetworkLife, RegistrationOutlastingTheReceiptWaitIsSentOnce) {
  std::unique_ptr<Daemon> d;
  std::string relay;
  const std::string hash = RegistrationLeftPending(d, relay);
  ASSERT_FALSE(hash.empty());
  // The receipt wait is 60 s of the daemon's steady clock.
  ASSERT_TRUE(d->WaitForLine("Trying to register again...", kWait + 30s)) << d->Stderr();
  ASSERT_TRUE(d->WaitForLine("RegisterRelay waiting for the pending transaction " + hash, kWait))
      << d->Stderr();
  MustClient("mining", {"--interval", "1"});
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  EXPECT_EQ(Events(relay, "RelayAdded").size(), 1u);
  const std::string log = d->Stderr();
  size_t sends = 0;
  for (size_t at = log.find("tx sent: "); at != std::string::npos;
       at = log.find("tx sent: ", at + 1)) {
    ++sends;
  }
  EXPECT_EQ(sends, 1u) << log;
}

}  // namespace
}  // namespace e2e
