// The relay's whole life as a process: the Quenvar executable with
// -ShortSleep on a development chain of its own, driven by the JS client as
// the relay's owner, a sender and the chain's operator. Log lines are
// checked in the order the life produces them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/relay_daemon.h"

namespace e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::TempDir;

constexpr auto kWait = 60s;  // far above what any step takes, also under a sanitizer
const std::string kTenthEther = "100000000000000000";
const std::string kOneEther = "1000000000000000000";

// The daemon's environment: the work directory as PWD, UTC for the local
// times in its log, and the sanitizer settings of the test run.
std::map<std::string, std::string> DaemonEnv(const std::string& work) {
  std::map<std::string, std::string> env{{"PWD", work}, {"TZ", "UTC"}};
  for (const char* name : {"PATH", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  if (!env.contains("PATH")) env["PATH"] = "/usr/bin:/bin";
  return env;
}

// The same with the daemon's wall clock moved `offset` (faketime syntax,
// "+1d") ahead; its steady clock, which paces its waits, is left alone.
std::map<std::string, std::string> FakedTimeEnv(const std::string& work,
                                                const std::string& offset) {
  return testing::WithFakedWallClock(DaemonEnv(work), offset);
}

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
class LifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    auto started = OwnChain::Start(dir / "chain");
    ASSERT_TRUE(started.ok()) << started.err.Message();
    chain = std::move(started.value());
    port = FreePort();
    url = "http://127.0.0.1:" + std::to_string(port);
    owner = chain->Text("relayOwner.address");
    sender = chain->Text("sender.address");
  }

  std::unique_ptr<Daemon> StartDaemon(std::map<std::string, std::string> env) {
    DaemonOptions o;
    o.cwd = dir.Path();
    o.env = std::move(env);
    o.args = chain->RelayFlags();
    o.args.insert(o.args.end(), {"-Workdir", dir / "work", "-Url", url, "-ShortSleep"});
    auto d = std::make_unique<Daemon>(o);
    EXPECT_TRUE(d->Running());
    return d;
  }
  std::unique_ptr<Daemon> StartDaemon() { return StartDaemon(DaemonEnv(dir / "work")); }

  // The relay's address from its "key extracted. addr:" line.
  std::string RelayAddress(Daemon& d) {
    auto line = d.WaitForMessage("key extracted. addr: ", kWait);
    EXPECT_TRUE(line.has_value()) << d.Stderr();
    return line ? line->substr(std::string("key extracted. addr: ").size()) : "";
  }

  ClientRun Client(const std::string& command, const std::vector<std::string>& args = {}) {
    return RunClient(chain->InfoFile(), command, args);
  }
  // A client command that must succeed; its output.
  std::string MustClient(const std::string& command, const std::vector<std::string>& args) {
    ClientRun run = Client(command, args);
    EXPECT_EQ(run.status, 0) << command << ": " << run.out;
    return run.out;
  }
  json::value MustJson(const std::string& command, const std::vector<std::string>& args) {
    auto v = ClientJson(chain->InfoFile(), command, args);
    EXPECT_TRUE(v.ok()) << v.err.Message();
    return v.ok() ? v.value() : json::value();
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

  // The hub's events of `event` for the relay.
  std::vector<json::object> Events(const std::string& relay, const std::string& event) {
    std::vector<json::object> out;
    json::value v = MustJson("events", {"--relay", relay});
    if (!v.is_array()) return out;
    for (const auto& e : v.as_array()) {
      if (e.is_object() && e.as_object().contains("event") &&
          e.as_object().at("event") == json::value(event)) {
        out.push_back(e.as_object());
      }
    }
    return out;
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

  TempDir dir{"quenvar-life"};
  std::unique_ptr<OwnChain> chain;
  int port = 0;
  std::string url, owner, sender;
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
  auto sending = d->WaitForMessage("wei to owner address " + owner, kWait);
  ASSERT_TRUE(sending.has_value()) << d->Stderr();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(*sending, m, std::regex("Sending ([0-9]+) wei to owner address .*")));
  const std::string balance = m[1];
  auto sent = d->WaitForMessage("SendBalanceToOwner(to=" + owner + ") tx sent: ", kWait);
  ASSERT_TRUE(sent.has_value()) << d->Stderr();
  ASSERT_TRUE(std::regex_search(*sent, m, std::regex("tx sent: (0x[0-9a-f]{64})")));
  const std::string transferHash = m[1];

  EXPECT_EQ(d->WaitExit(kWait), 1) << d->Stderr();
  const auto messages = d->Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "http: Server closed");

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

  auto dayLater = StartDaemon(FakedTimeEnv(dir / "work", "+1d"));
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

  auto later = StartDaemon(FakedTimeEnv(dir / "work", "+400s"));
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
