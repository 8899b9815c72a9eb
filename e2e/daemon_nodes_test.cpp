// The relay's whole life on node software other than anvil, as an operator
// runs it: ganache (its network id is its start time, its "pending"
// transaction count ignores its pool, it executes every transaction it is
// handed at one nonce) and hardhat's EDR (a price of the next base fee plus
// a gwei, replacements at 10 % more). Each test starts its node with
// scripts/devchain --node, deploys the hub and the sample recipient, and
// drives the Quenvar executable (-ShortSleep) with the JS client: stake and
// fund, readiness, a burst of relayed calls, a transaction held unmined
// across a restart, removal, unstake, the balance back to the owner and the
// end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/own_chain_fixture.h"
#include "e2e/testing/relay_daemon.h"

namespace e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using boost::multiprecision::cpp_int;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOneEther = "1000000000000000000";
// Requests offer half as much again as the relay asks: on hardhat its price
// follows the base fee, which may rise between "/getaddr" and the request.
const std::string kPricePercent = "150";

class OtherNodeLife : public testing::OwnChainTest,
                      public ::testing::WithParamInterface<std::string> {
 protected:
  OtherNodeLife() : OwnChainTest("quenvar-nodes") {}

  void SetUp() override { StartChain("0.1", GetParam()); }

  std::optional<bool> Ready() { return RelayReady(chain->InfoFile(), url); }
  bool WaitReady(bool want) {
    return testing::WaitFor([&] { return Ready() == want; }, kWait);
  }

  // One relayed request from info.json's account `sender`, priced from a
  // fresh "/getaddr" with margin; its hash and relay nonce.
  struct Relayed {
    ClientRun run;
    std::string hash;
    uint64_t nonce = 0;
  };
  Relayed Relay(int sender, bool wait) {
    Relayed r;
    std::vector<std::string> args = {
        "--url", url, "--sender", std::to_string(sender), "--price-percent", kPricePercent};
    if (!wait) args.insert(args.end(), {"--wait", "no"});
    r.run = RunClient(chain->InfoFile(), "relay", args);
    std::smatch m;
    if (std::regex_search(r.run.out, m,
                          std::regex("transaction (0x[0-9a-f]{64}), relay nonce ([0-9]+)"))) {
      r.hash = m[1];
      r.nonce = std::stoull(m[2]);
    }
    return r;
  }

  // The client's report of a transaction once it is mined; an empty object
  // when it is not mined within kWait.
  json::object Mined(const std::string& hash) {
    json::object report;
    testing::WaitFor(
        [&] {
          json::value v = MustJson("tx", {"--hash", hash});
          if (!v.is_object() || IntegerText(v.as_object()["blockNumber"]).empty()) return false;
          report = v.as_object();
          return true;
        },
        kWait);
    return report;
  }

  uint64_t AccountNonce(const std::string& address) {
    return std::stoull(MustClient("nonce", {"--address", address}));
  }

  // A transaction held unmined across a restart of the daemon, on a node
  // that lets mining be held: the daemon waits for it instead of taking it
  // for dropped, hands it again only where the node does not know it, and
  // gives later transactions later nonces. With `resend`, the daemon comes
  // back with its wall clock 400 s on and replaces it at a higher price.
  std::unique_ptr<Daemon> HeldAcrossARestart(std::unique_ptr<Daemon> d, const std::string& relay,
                                             bool resend);
};

std::unique_ptr<Daemon> OtherNodeLife::HeldAcrossARestart(std::unique_ptr<Daemon> d,
                                                          const std::string& relay, bool resend) {
  // Mining held once the burst is confirmed (a pass looks at the lowest
  // stored nonce only).
  MustClient("mining", {"--interval", "0"});
  MustClient("mine", {"--blocks", "13"});
  Relayed held = Relay(3, false);
  EXPECT_EQ(held.run.status, 0) << held.run.out << d->Stderr();
  if (held.hash.empty()) return d;
  const std::string awaiting = "UpdateUnconfirmedTransactions: awaiting transaction to be mined " +
                               std::to_string(held.nonce) + " " + held.hash;
  EXPECT_TRUE(d->WaitForLine(awaiting, kWait)) << d->Stderr();
  EXPECT_TRUE(d->WaitForLine(awaiting, kWait)) << d->Stderr();
  EXPECT_THAT(d->Stderr(), Not(HasSubstr("resending a transaction the node does not hold")));
  d->Stop();  // SIGKILL

  std::string newHash = held.hash;
  if (resend) {
    d = StartDaemon(testing::WithFakedWallClock(Env(), "+400s"));
    auto resent = d->WaitForMessage("UpdateUnconfirmedTransactions: resent transaction " +
                                        std::to_string(held.nonce) + " " + held.hash + " as ",
                                    kWait);
    EXPECT_TRUE(resent.has_value()) << d->Stderr();
    std::smatch m;
    if (resent && std::regex_search(*resent, m, std::regex("as (0x[0-9a-f]{64})$"))) newHash = m[1];
    EXPECT_NE(newHash, held.hash);
  } else {
    d = StartDaemon(Env());
  }
  EXPECT_TRUE(WaitReady(true)) << d->Stderr();
  Relayed after = Relay(4, false);
  EXPECT_EQ(after.run.status, 0) << after.run.out << d->Stderr();
  EXPECT_EQ(after.nonce, held.nonce + 1);

  MustClient("mining", {"--interval", "1"});
  json::object mined = Mined(newHash);
  EXPECT_EQ(IntegerText(mined["status"]), "1") << d->Stderr();
  EXPECT_EQ(IntegerText(mined["nonce"]), std::to_string(held.nonce));
  EXPECT_EQ(IntegerText(Mined(after.hash)["status"]), "1") << d->Stderr();
  // Each relayed call was executed once: nothing else took a nonce.
  EXPECT_EQ(AccountNonce(relay), held.nonce + 2);
  EXPECT_THAT(d->Stderr(), Not(HasSubstr("sent again to the node")));
  return d;
}

TEST_P(OtherNodeLife, WholeLifeFromStakeToTheBalanceSentBack) {
  auto d = StartDaemon(Env());
  auto key = d->WaitForMessage("key extracted. addr: ", kWait);
  ASSERT_TRUE(key.has_value()) << d->Stderr();
  const std::string relay = key->substr(std::string("key extracted. addr: ").size());
  ASSERT_TRUE(d->WaitForLine("Waiting for stake...", kWait)) << d->Stderr();

  // Staked and funded by its owner: registered, then serving.
  MustClient("stake",
             {"--relay", relay, "--stake", kOneEther, "--delay", "30", "--fund", kOneEther});
  ASSERT_TRUE(d->WaitForLine("Owner is " + owner, kWait)) << d->Stderr();
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  ASSERT_TRUE(WaitReady(true)) << d->Stderr();

  // A burst from three senders at once (within the client's nonce slack of
  // three): each is mined, at a nonce of its own.
  std::vector<std::future<Relayed>> burst;
  for (int sender = 3; sender < 6; ++sender) {
    burst.push_back(std::async(std::launch::async, [this, sender] { return Relay(sender, true); }));
  }
  std::set<uint64_t> nonces;
  for (auto& f : burst) {
    Relayed r = f.get();
    EXPECT_EQ(r.run.status, 0) << r.run.out << d->Stderr();
    EXPECT_THAT(r.run.out, HasSubstr("mined; counter "));
    nonces.insert(r.nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);

  d = HeldAcrossARestart(std::move(d), relay, GetParam() == "hardhat");

  // Removed by the owner: no longer served.
  MustClient("remove", {"--relay", relay});
  ASSERT_TRUE(d->WaitForLine("Relay removed. Listening to Unstaked event", kWait)) << d->Stderr();
  ASSERT_TRUE(WaitReady(false));

  // Unstaked: the balance goes back to the owner, less the transfer's cost,
  // and the daemon ends.
  MustClient("unstake", {"--relay", relay});
  BalanceTransfer sentBack;
  ASSERT_NO_FATAL_FAILURE(AwaitBalanceSentToOwner(*d, sentBack));
  const cpp_int balance(sentBack.wei);
  const std::string transferHash = sentBack.hash;

  json::object t = Mined(transferHash);
  EXPECT_EQ(t["to"], json::value(owner));
  EXPECT_EQ(IntegerText(t["status"]), "1");
  const cpp_int value(IntegerText(t["value"]));
  const cpp_int price(IntegerText(t["gasPrice"]));
  EXPECT_EQ(value + 21000 * price, balance);
  EXPECT_EQ(cpp_int(IntegerText(t["toBalanceAfter"])) - cpp_int(IntegerText(t["toBalanceBefore"])),
            value);
  EXPECT_EQ(MustClient("balance", {"--address", relay}), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Nodes, OtherNodeLife, ::testing::Values("ganache", "hardhat"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace e2e
