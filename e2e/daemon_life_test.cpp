// The relay's whole life as a process: the Quenvar executable with
// -ShortSleep on a development chain of its own, driven by the JS client as
// the relay's owner, a sender and the chain's operator. Log lines are
// checked in the order the life produces them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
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
using ::testing::HasSubstr;

const std::string kTenthEther = "100000000000000000";
const std::string kOneEther = "1000000000000000000";

// "YYYY-MM-DD HH:MM:SS +0000 UTC" of a Unix time.
std::string UtcText(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return text;
}

// One relay on its own chain: the work directory, the daemon's flags, the
// JS client and the events the hub holds about the relay.
class LifeTest : public testing::OwnChainTest {
 protected:
  LifeTest() : OwnChainTest("quenvar-life") {}

  void SetUp() override {
    StartChain();
    sender = chain->Text("sender.address");
  }

  using OwnChainTest::StartDaemon;
  std::unique_ptr<Daemon> StartDaemon() { return StartDaemon(Env()); }
  // The same with the daemon's wall clock moved `offset` (faketime syntax,
  // "+1d") ahead; its steady clock, which paces its waits, is left alone.
  std::unique_ptr<Daemon> StartDaemonAt(const std::string& offset) {
    return StartDaemon(testing::WithFakedWallClock(Env(), offset));
  }

  ClientRun Client(const std::string& command, const std::vector<std::string>& args = {}) {
    return RunClient(chain->InfoFile(), command, args);
  }
  // "/getaddr"'s Ready, asked through the JS client; none when it fails.
  std::optional<bool> Ready() { return RelayReady(chain->InfoFile(), url); }
  bool WaitReady(bool want) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (Ready() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Stake from the owner (1 ether, the hub's unstake delay in seconds) and
  // fund the relay's account with `fund` wei.
  void Stake(const std::string& relay, const std::string& fund, const std::string& delay) {
    MustClient("stake", {"--relay", relay, "--stake", kOneEther, "--delay", delay, "--fund", fund});
  }

  // Starts a daemon, stakes and funds it and waits until it serves.
  std::unique_ptr<Daemon> ServingRelay(std::string& relay) {
    auto d = StartDaemon();
    relay = RelayAddress(*d);
    Stake(relay, kOneEther, "30");
    EXPECT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
    EXPECT_TRUE(WaitReady(true)) << d->Stderr();
    return d;
  }

  std::string sender;
};

TEST_F(LifeTest, WholeLifeFromStakeToTheBalanceSentBack) {
  auto d = StartDaemon();
  const std::string relay = RelayAddress(*d);
  ASSERT_FALSE(relay.empty());

  // Waiting for the stake; nothing is served.
  ASSERT_TRUE(d->WaitForLine("Quenvar started.Listening on port:  " + std::to_string(port)));
  ASSERT_TRUE(d->WaitForLine("Waiting for stake...", kWait)) << d->Stderr();
  EXPECT_EQ(Ready(), false);

  // Staked, not funded: the owner is adopted from the hub, once.
  Stake(relay, "0", "30");
  ASSERT_TRUE(d->WaitForLine("Got staked for the first time, setting owner", kWait));
  ASSERT_TRUE(d->WaitForLine("Owner is " + owner));
  ASSERT_TRUE(d->WaitForLine("Stake: " + kOneEther));
  ASSERT_TRUE(d->WaitForLine("Server's balance too low. Waiting for funding...", kWait));

  // Exactly 0.1 ether is too low: every task keeps waiting. The balance is
  // asked after each waiting line, so a few more lines mean it was seen.
  MustClient("fund", {"--relay", relay, "--wei", kTenthEther});
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(d->WaitForLine("Server's balance too low. Waiting for funding...", kWait));
  }
  EXPECT_THAT(d->Stderr(), ::testing::Not(HasSubstr("Relay funded.")));
  EXPECT_EQ(Ready(), false);

  // One wei more is funded: the relay registers itself on the hub.
  MustClient("fund", {"--relay", relay, "--wei", "1"});
  ASSERT_TRUE(d->WaitForLine("Relay funded. Balance: 100000000000000001", kWait));
  ASSERT_TRUE(d->WaitForLine("when registered: 0 unix: 1970-01-01 00:00:00 +0000 UTC", kWait));
  ASSERT_TRUE(d->WaitForLine("Could not receive RelayAdded() events for our relay"));
  ASSERT_TRUE(d->WaitForLine("Registering relay..."));
  ASSERT_TRUE(d->WaitForLine("Done registering", kWait)) << d->Stderr();
  auto added = Events(relay, "RelayAdded");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].at("owner"), json::value(owner));
  EXPECT_EQ(added[0].at("url"), json::value(url));
  EXPECT_EQ(IntegerText(added[0].at("transactionFee")), "70");
  EXPECT_EQ(IntegerText(added[0].at("stake")), kOneEther);

  // The registration spent some of the 0.1 ether: the relay waits for
  // funding again, and serves once it has more.
  MustClient("fund", {"--relay", relay, "--wei", kOneEther});
  ASSERT_TRUE(d->WaitForLine("GasPrice: ", kWait));
  ASSERT_TRUE(WaitReady(true)) << d->Stderr();

  // A relayed request is mined: the recipient counted it for the sender.
  ClientRun relayed = Client("relay", {"--url", url});
  ASSERT_EQ(relayed.status, 0) << relayed.out << d->Stderr();
  EXPECT_THAT(relayed.out, HasSubstr("mined; counter 1, last sender " + sender));

  // Removed by the owner: no longer served.
  MustClient("remove", {"--relay", relay});
  ASSERT_TRUE(d->WaitForLine("Relay removed. Listening to Unstaked event", kWait));
  ASSERT_TRUE(WaitReady(false));
  ClientRun refused = Client("relay", {"--url", url});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.out, HasSubstr("relay refused"));
  ASSERT_TRUE(d->WaitForLine("Relay removed. No need to wait for owner actions", kWait));
  ASSERT_TRUE(d->WaitForLine("Relay removed. No need to reregister", kWait));  // keepAlive, 6 s

  // Unstaked after the hub's delay: the balance goes back to the owner, less
  // the transfer's cost, and the daemon ends.
  MustClient("unstake", {"--relay", relay});
  ASSERT_TRUE(d->WaitForLine("Relay removed. Listening to Unstaked event", kWait));
  ASSERT_TRUE(d->WaitForLine("Relay unstaked. Sending balance back to owner"));
  BalanceTransfer sentBack;
  ASSERT_NO_FATAL_FAILURE(AwaitBalanceSentToOwner(*d, sentBack));
  const std::string balance = sentBack.wei;
  const std::string transferHash = sentBack.hash;

  json::value transfer = MustJson("tx", {"--hash", transferHash});
  ASSERT_TRUE(transfer.is_object());
  const auto& t = transfer.as_object();
  EXPECT_EQ(t.at("to"), json::value(owner));
  EXPECT_EQ(IntegerText(t.at("status")), "1");
  EXPECT_EQ(IntegerText(t.at("gasUsed")), "21000");
  // value = balance - 21000 x gas price, and the owner got exactly that.
  using boost::multiprecision::cpp_int;
  const cpp_int value(IntegerText(t.at("value")));
  const cpp_int price(IntegerText(t.at("gasPrice")));
  EXPECT_EQ(value + 21000 * price, cpp_int(balance));
  EXPECT_EQ(
      cpp_int(IntegerText(t.at("toBalanceAfter"))) - cpp_int(IntegerText(t.at("toBalanceBefore"))),
      value);
  EXPECT_EQ(MustClient("balance", {"--address", relay}), "0\n");
}

// A registration is renewed once the daemon's clock says it is a day old:
// restarted at once it is recent; restarted with its wall clock a day on,
// the same registration (the block's time stamp) is old and renewed.
TEST_F(LifeTest, RegistrationADayOldIsRenewedAfterARestart) {
  std::string relay;
  auto first = ServingRelay(relay);
  auto added = Events(relay, "RelayAdded");
  ASSERT_EQ(added.size(), 1u);
  const int64_t registered = std::stoll(IntegerText(added[0].at("timestamp")));
  first->Stop();

  const std::string whenLine =
      "when registered: " + std::to_string(registered) + " unix: " + UtcText(registered);
  auto again = StartDaemon();
  ASSERT_TRUE(again->WaitForLine(whenLine, kWait)) << again->Stderr();
  ASSERT_TRUE(again->WaitForLine("Relay registered lately. No need to reregister"));
  again->Stop();

  auto dayLater = StartDaemonAt("+1d");
  ASSERT_TRUE(dayLater->WaitForLine(whenLine, kWait)) << dayLater->Stderr();
  ASSERT_TRUE(dayLater->WaitForLine("Registering relay..."));
  ASSERT_TRUE(dayLater->WaitForLine("Done registering", kWait)) << dayLater->Stderr();
  EXPECT_EQ(Events(relay, "RelayAdded").size(), 2u);
  EXPECT_TRUE(WaitReady(true));
}

// A relayed transaction left unmined survives a kill of the daemon: the next
// daemon finds it in the store, re-sends it once it is old enough (its wall
// clock moved on), and drops it when it is confirmed.
TEST_F(LifeTest, PendingTransactionIsHandledAfterARestart) {
  std::string relay;
  auto first = ServingRelay(relay);

  // Mining held, the registration confirmed (a pass looks at the lowest
  // nonce only): the next relayed transaction stays pending.
  MustClient("mining", {"--interval", "0"});
  MustClient("mine", {"--blocks", "13"});
  ClientRun relayed = Client("relay", {"--url", url, "--wait", "no"});
  ASSERT_EQ(relayed.status, 0) << relayed.out << first->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(relayed.out, m,
                                std::regex("transaction (0x[0-9a-f]{64}), relay nonce ([0-9]+)")));
  const std::string hash = m[1];
  const std::string nonce = m[2];
  ASSERT_TRUE(first->WaitForLine(
      "UpdateUnconfirmedTransactions: awaiting transaction to be mined " + nonce + " " + hash,
      kWait))
      << first->Stderr();
  first->Stop();  // SIGKILL: nothing is flushed or closed

  auto later = StartDaemonAt("+400s");
  auto resent = later->WaitForMessage(
      "UpdateUnconfirmedTransactions: resent transaction " + nonce + " " + hash + " as ", kWait);
  ASSERT_TRUE(resent.has_value()) << later->Stderr();
  ASSERT_TRUE(std::regex_search(*resent, m, std::regex("as (0x[0-9a-f]{64})$")));
  const std::string newHash = m[1];
  EXPECT_NE(newHash, hash);

  // Mined one block deep, then twelve more: awaited, then gone from the store.
  MustClient("mine", {"--blocks", "1"});
  ASSERT_TRUE(later->WaitForLine(
      "UpdateUnconfirmedTransactions: awaiting confirmations for next mined transaction", kWait))
      << later->Stderr();
  MustClient("mine", {"--blocks", "12"});
  MustClient("mining", {"--interval", "1"});
  // A whole pass (from its line to the next pass's) that has nothing left to
  // do. Passes logged before the blocks were mined may still be unread here
  // (a pass every 0.1 s while the two commands above ran, dozens of them on a
  // loaded machine), so the passes are read until one is clean or the time
  // is up; a relay that never drops the entry never logs a clean pass.
  auto cleanPass = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!later->WaitForLine("Updating unconfirmed txs...", kWait)) return false;
      const size_t from = later->MessagesThroughMatch().size();
      if (!later->WaitForLine("Updating unconfirmed txs...", kWait)) return false;
      const auto messages = later->MessagesThroughMatch();
      bool clean = true;
      for (size_t i = from; i + 1 < messages.size(); ++i) {
        clean = clean && messages[i].find("UpdateUnconfirmedTransactions:") == std::string::npos;
      }
      if (clean) return true;
    }
    return false;
  };
  EXPECT_TRUE(cleanPass()) << later->Stderr();

  // The node mined the new version; the recipient counted one call.
  json::value mined = MustJson("tx", {"--hash", newHash});
  ASSERT_TRUE(mined.is_object());
  EXPECT_EQ(IntegerText(mined.as_object().at("status")), "1");
  EXPECT_EQ(IntegerText(mined.as_object().at("nonce")), nonce);
}

}  // namespace
}  // namespace e2e
