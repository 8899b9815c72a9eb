// The scheduled tasks over a scripted relay engine: each job's log lines in
// order, its waits and thresholds, the flags it keeps, and the relay's whole
// life with the four tasks, the unstake watcher and HTTP request threads
// running at once (also under ThreadSanitizer).

#include "Quenvar/tasks.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Quenvar/local_time.h"
#include "Quenvar/testing/fake_relay.h"
#include "http/server.h"
#include "http/testing/loopback.h"
#include "utils/testing/log_capture.h"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeRelay;
using utils::testing::LogCapture;

// 2025-12-23 18:00:00 UTC, the tasks' "now".
constexpr int64_t kNow = 1766512800;
const eth::BigInt kTenthEther("100000000000000000");
const eth::BigInt kOneEther("1000000000000000000");
constexpr auto kLong = 30s;  // a bound for waits far above any load

class FixedClock final : public base::IClock {
 public:
  explicit FixedClock(int64_t unix) : t_(std::chrono::seconds(unix)) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_shared<FakeRelay>();
    relay->StakedFundedRegistered();  // unless a test says otherwise
    relay->SetGasPrice(eth::BigInt(2'000'000'000));
    state.relay = relay;
    state.shortSleep = true;
    state.basePeriod = BasePeriod(true);
    tasks = std::make_unique<ScheduledTasks>(
        state,
        [this] {
          if (httpServer) httpServer->Close();
        },
        std::make_shared<FixedClock>(kNow));
  }

  void TearDown() override {
    // Every task a test started ends before the relay and the server go.
    bool allEnded = true;
    if (extraTask) {
      extraTask->Stop();
      allEnded &= extraTask->Wait(kLong);
    }
    tasks->Stop();
    allEnded &= tasks->Wait(kLong);
    EXPECT_TRUE(allEnded) << "a task did not end";
    if (!allEnded) {
      // Still running: keep what it reads alive rather than free it.
      (void)tasks.release();
      static std::vector<std::shared_ptr<void>> keep;
      keep.push_back(relay);
      keep.push_back(httpServer);
      return;
    }
    httpServer = nullptr;  // waits for its connection threads, which read the relay handle
    tasks = nullptr;
  }

  std::vector<std::string> Messages() const { return log.Lines(); }

  std::shared_ptr<FakeRelay> relay;
  DaemonState state;                         // the tasks' relay handle, switches and flags
  std::shared_ptr<http::Server> httpServer;  // what the unstake watcher closes
  std::unique_ptr<ScheduledTasks> tasks;
  utils::StopSignal extraTask;  // a task a test starts itself
  LogCapture log;
};

const std::string kFunded = "Relay funded. Balance: 1000000000000000000";

// ---- waitForOwnerActions -------------------------------------------------------

TEST_F(TasksTest, WaitsForStakeThenForABalanceAboveOneTenthEther) {
  relay->isStaked.Answers({base::Error("hub call failed"), false}, true);
  // Exactly 0.1 ether is too low; a later failed query counts as too low,
  // unlogged; one wei more is funded.
  relay->balance.Answers({kTenthEther, base::Error("balance query failed")},
                         eth::BigInt(kTenthEther + 1));
  state.ready = true;

  tasks->waitForOwnerActions();

  EXPECT_THAT(Messages(),
              ElementsAre("hub call failed", "Waiting for stake...", "Waiting for stake...",
                          "Server's balance too low. Waiting for funding...",
                          "Server's balance too low. Waiting for funding...",
                          "Relay funded. Balance: 100000000000000001"));
  EXPECT_THAT(relay->Calls(),
              ElementsAre("IsStaked", "IsStaked", "IsStaked", "Balance", "Balance", "Balance"));
  EXPECT_FALSE(state.ready);  // cleared while waiting
}

TEST_F(TasksTest, FirstFailedBalanceQueryEndsTheWaitWithoutWaitingForFunding) {
  relay->balance.Answers({base::Error("balance query failed")}, kOneEther);
  state.ready = true;

  tasks->waitForOwnerActions();

  EXPECT_THAT(Messages(), ElementsAre("balance query failed"));
  EXPECT_THAT(relay->Calls(), ElementsAre("IsStaked", "Balance"));
  EXPECT_TRUE(state.ready);  // no wait, so not cleared

  // The readiness task goes on past such a failure and sets `ready`; the
  // gate checks the balance again per request.
  relay->balance.Always(base::Error("balance query failed"));
  state.ready = false;
  log.Clear();
  tasks->refreshBlockchainView();
  EXPECT_THAT(Messages(), ElementsAre("balance query failed", "GasPrice: 2000000000"));
  EXPECT_TRUE(state.ready);
}

// Only maintenance goes on: a pending transaction below the balance
// transfer's nonce would hold the transfer back.
TEST_F(TasksTest, RemovedRelayMakesEveryJobLogItsLineAndOnlyMaintenanceAsks) {
  const std::vector<std::pair<std::function<void()>, std::string>> jobs = {
      {[this] { tasks->waitForOwnerActions(); },
       "Relay removed. No need to wait for owner actions"},
      {[this] { tasks->refreshBlockchainView(); },
       "Relay removed. No need to wait for owner actions"},
      {[this] { tasks->updatePendingTxs(); }, "Relay removed. No need to wait for owner actions"},
      {[this] { tasks->keepAlive(); }, "Relay removed. No need to reregister"},
  };
  state.removed = true;
  for (const auto& [job, line] : jobs) {
    log.Clear();
    job();
    EXPECT_THAT(Messages(), ElementsAre(line));
  }
  EXPECT_THAT(relay->Calls(), ElementsAre("UpdateUnconfirmedTransactions"));
}

// ---- refreshBlockchainView -----------------------------------------------------

TEST_F(TasksTest, ReadinessWaitsForARegistrationAndAGasPriceThenSetsReady) {
  relay->registrationDate.Answers({base::Error("no registration"), int64_t{0}}, kNow - 10);
  relay->refreshGasPrice.Answers({base::Error("gas price query failed")}, base::Error());
  state.ready = true;
  std::vector<std::pair<std::string, bool>> readyAtCall;
  relay->OnCall([&](std::string_view op) { readyAtCall.emplace_back(op, state.ready.load()); });

  tasks->refreshBlockchainView();

  EXPECT_THAT(Messages(), ElementsAre(kFunded, "no registration", "gas price query failed",
                                      "GasPrice: 2000000000"));
  // Each retry comes after a wait in which `ready` was cleared; the nonce
  // counter catches up last, right before `ready` is set.
  EXPECT_THAT(readyAtCall, ElementsAreArray(std::vector<std::pair<std::string, bool>>{
                               {"IsStaked", true},
                               {"Balance", true},
                               {"RegistrationDate", true},
                               {"RegistrationDate", false},
                               {"RegistrationDate", false},
                               {"RefreshGasPrice", false},
                               {"RefreshGasPrice", false},
                               {"GasPrice", false},
                               {"SyncNonce", false},
                           }));
  EXPECT_TRUE(state.ready);
}

// A transient node error keeps the last good answer, for up to
// kTransientFailures failures in a row: the relay does not stop serving for
// one refused call.
TEST_F(TasksTest, TransientFailuresKeepTheLastGoodAnswer) {
  tasks->refreshBlockchainView();
  ASSERT_TRUE(state.ready);
  const base::Error busy("429 Too Many Requests");
  relay->isStaked.Answers({busy, busy, busy}, true);
  relay->registrationDate.Answers({busy, busy}, int64_t{kNow - 10});
  relay->refreshGasPrice.Answers({busy, busy}, base::Error());
  relay->syncNonce.Answers({busy, busy}, base::Error());
  for (int run = 1; run <= 2; ++run) {
    log.Clear();
    tasks->refreshBlockchainView();
    EXPECT_TRUE(state.ready) << run;
    EXPECT_THAT(Messages(), ::testing::Not(::testing::Contains("Waiting for stake...")));
  }
  // The third failure in a row is no longer transient.
  log.Clear();
  tasks->refreshBlockchainView();
  EXPECT_THAT(Messages(), ::testing::Contains("Waiting for stake..."));
  EXPECT_TRUE(state.ready);  // the run went on once the stake was seen again

  // The hub's answer that no registration fits is no node error.
  relay->registrationDate.Answers(
      {base::Error(base::ErrorKind::kNoRegistration,
                   "Could not receive RelayAdded() events for our relay")},
      int64_t{kNow - 10});
  relay->OnCall([&](std::string_view op) {
    if (op == "RefreshGasPrice") {
      EXPECT_FALSE(state.ready) << "served without a registration";
    }
  });
  tasks->refreshBlockchainView();
  relay->OnCall(nullptr);
  EXPECT_TRUE(state.ready);
}

// A readiness run that does not finish (an exception from the engine)
// leaves `ready` clear, not as the previous run set it.
TEST_F(TasksTest, ReadinessRunThatThrowsClearsReady) {
  tasks->refreshBlockchainView();
  ASSERT_TRUE(state.ready);
  relay->refreshGasPrice.Use([]() -> base::Error { throw std::runtime_error("boom"); });
  EXPECT_THROW(tasks->refreshBlockchainView(), std::runtime_error);
  EXPECT_FALSE(state.ready);
}

TEST_F(TasksTest, FailedNonceCatchUpKeepsReadyClearUntilALaterRunSucceeds) {
  relay->syncNonce.Answers({base::Error("pending nonce query failed")}, base::Error());
  state.ready = true;

  tasks->refreshBlockchainView();
  EXPECT_FALSE(state.ready);
  EXPECT_THAT(Messages(),
              ElementsAre(kFunded, "GasPrice: 2000000000", "pending nonce query failed"));

  tasks->refreshBlockchainView();
  EXPECT_TRUE(state.ready);
}

// ---- updatePendingTxs ----------------------------------------------------------

TEST_F(TasksTest, PendingMaintenanceLogsOnlyAFailure) {
  eth::Transaction tx;
  const std::vector<std::pair<FakeRelay::TxResult, std::vector<std::string>>> cases = {
      {FakeRelay::TxResult(), {kFunded, "Updating unconfirmed txs..."}},
      {FakeRelay::TxResult(std::optional<eth::Transaction>(tx)),
       {kFunded, "Updating unconfirmed txs..."}},
      {FakeRelay::TxResult(base::Error("store read failed")),
       {kFunded, "Updating unconfirmed txs...",
        "Error updating unconfirmed txs store read failed"}},
      // Re-sent but not recorded: the error still counts.
      {FakeRelay::TxResult(std::optional<eth::Transaction>(tx), base::Error("not recorded")),
       {kFunded, "Updating unconfirmed txs...", "Error updating unconfirmed txs not recorded"}},
  };
  for (const auto& [answer, lines] : cases) {
    log.Clear();
    relay->updateUnconfirmed.Always(answer);
    tasks->updatePendingTxs();
    EXPECT_THAT(Messages(), ElementsAreArray(lines));
  }
  EXPECT_EQ(relay->Count("UpdateUnconfirmedTransactions"), 4);
}

// ---- keepAlive -----------------------------------------------------------------

TEST_F(TasksTest, RegistrationIsRenewedOnceADayOldOrWhenNoneIsFound) {
  struct Case {
    const char* name;
    base::Result<int64_t> date;
    std::vector<std::string> lines;
  };
  const std::string noRegistration = "Could not receive RelayAdded() events for our relay";
  const std::vector<Case> cases = {
      {"exactly a day old",
       kNow - 86400,
       {kFunded, "when registered: 1766426400 unix: 2025-12-22 18:00:00 +0000 UTC",
        "Registering relay...", "Done registering"}},
      {"a second younger",
       kNow - 86399,
       {kFunded, "when registered: 1766426401 unix: 2025-12-22 18:00:01 +0000 UTC",
        "Relay registered lately. No need to reregister"}},
      {"none found",
       base::Error(base::ErrorKind::kNoRegistration, noRegistration),
       {kFunded, "when registered: 0 unix: 1970-01-01 00:00:00 +0000 UTC", noRegistration,
        "Registering relay...", "Done registering"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const int before = relay->Count("RegisterRelay");
    relay->registrationDate.Always(c.date);
    tasks->keepAlive();
    EXPECT_THAT(Messages(), ElementsAreArray(c.lines));
    EXPECT_EQ(relay->Count("RegisterRelay") - before, c.lines.back() == "Done registering");
  }
}

// A young registration that leaves the RegistrationBlockRate window (counted
// in blocks) before the next run is renewed now.
TEST_F(TasksTest, RegistrationLeavingTheBlockWindowBeforeTheNextRunIsRenewed) {
  relay->registrationDate.Always(kNow - 60);
  const std::string when = "when registered: 1766512740 unix: 2025-12-23 17:59:00 +0000 UTC";
  relay->registrationLapses.Always(true);
  tasks->keepAlive();
  EXPECT_THAT(Messages(),
              ElementsAre(kFunded, when,
                          "Registration leaves the RegistrationBlockRate window before the next "
                          "check",
                          "Registering relay...", "Done registering"));
  // The question looks past the next run, 60 base periods on: a registration
  // leaving the window before it is renewed now, not after a gap.
  EXPECT_GE(relay->LapsesHorizon(), 60 * state.basePeriod);
  log.Clear();
  relay->registrationLapses.Always(base::Error("no head"));
  tasks->keepAlive();
  EXPECT_THAT(Messages(), ElementsAre(kFunded, when, "no head",
                                      "Relay registered lately. No need to reregister"));
  EXPECT_EQ(relay->Count("RegisterRelay"), 1);
}

TEST_F(TasksTest, RegistrationIsTriedAgainUntilItSucceeds) {
  relay->registrationDate.Always(base::Error("not found"));
  relay->registerRelay.Answers({base::Error("nonce too low"), base::Error("out of gas")},
                               base::Error());

  tasks->keepAlive();

  EXPECT_THAT(
      Messages(),
      ElementsAre(kFunded, "when registered: 0 unix: 1970-01-01 00:00:00 +0000 UTC", "not found",
                  "Registering relay...", "nonce too low", "Trying to register again...",
                  "out of gas", "Trying to register again...", "Done registering"));
  EXPECT_EQ(relay->Count("RegisterRelay"), 3);
}

// The local form of the registration date follows the process's time zone.
TEST(LocalTimeTextTest, DateTimeOffsetAndZoneAbbreviation) {
  struct Case {
    const char* zone;
    int64_t unix;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC", 1766426401, "2025-12-22 18:00:01 +0000 UTC"},
      {"America/New_York", 1766426400, "2025-12-22 13:00:00 -0500 EST"},
      {"America/New_York", 1782900000, "2026-07-01 06:00:00 -0400 EDT"},
      {"Asia/Kolkata", 1766426400, "2025-12-22 23:30:00 +0530 IST"},
      {"Asia/Dubai", 1782900000, "2026-07-01 14:00:00 +0400 +04"},
  };
  (void)LocalTimeText(0);  // its own first-use zone set-up happens before the changes
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(LocalTimeText(c.unix), c.text) << c.zone;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// ---- the removal and unstake watchers --------------------------------------------

TEST_F(TasksTest, RemovalWatcherSetsRemovedStartsTheUnstakeWatcherAndEndsItself) {
  relay->isRemoved.Answers({base::Error("filter failed"), false}, true);
  std::vector<bool> removedAtCall;
  relay->OnCall([&](std::string_view op) {
    if (op == "IsRemoved") removedAtCall.push_back(state.removed);
  });

  extraTask =
      utils::schedule([this] { tasks->stopServingOnRelayRemoved(); }, state.basePeriod, 0ms);
  ASSERT_TRUE(extraTask->Wait(kLong));  // the run that found the removal was its last

  EXPECT_TRUE(state.removed);
  EXPECT_THAT(removedAtCall, ElementsAre(false, false, false));
  ASSERT_NE(tasks->UnstakeWatcher(), nullptr);
  // The unstake watcher asks every base period; not unstaked: no line.
  while (relay->Count("IsUnstaked") < 3) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(Messages(),
              ElementsAre("filter failed", "Relay removed. Listening to Unstaked event"));
  EXPECT_FALSE(tasks->UnstakeWatcher()->Ended());
}

// A small blocking HTTP GET on loopback: the body, or "" on any failure.
std::string Get(const std::string& port, const std::string& path) {
  const std::string reply = http::httptest::Exchange(
      std::stoi(port), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0);
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// An HTTP server whose one route tells whether the relay serves, as the
// readiness gate reads it: the flags and the relay's gas price.
// It becomes `httpServer`, the server the unstake watcher closes.
class StateServer {
 public:
  StateServer(const DaemonState& state, std::shared_ptr<http::Server>& slot) : httpServer(slot) {
    http::ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.handler = [&state](http::ResponseWriter& w, const http::Request&) {
      const bool serving = state.ReadyToServe() && state.relay->GasPrice() != 0;
      w.Write(serving ? "serving" : "refusing");
    };
    httpServer = std::make_shared<http::Server>(options);
    base::Error err = httpServer->Listen();
    EXPECT_FALSE(err) << err.Message();
    port = httpServer->Port();
    served = std::async(std::launch::async, [server = httpServer] { return server->Serve(); });
  }
  // The error Serve returned; none when it still serves after `timeout`.
  std::optional<base::Error> Returned(std::chrono::milliseconds timeout) {
    if (served.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return served.get();
  }
  ~StateServer() {
    if (served.valid()) {
      httpServer->Close();
      (void)served.get();  // the closed error, expected here
    }
  }

  std::shared_ptr<http::Server>& httpServer;
  std::string port;
  std::future<base::Error> served;
};

TEST_F(TasksTest, UnstakeWatcherSendsTheBalanceBackUntilItWorksThenClosesTheListener) {
  StateServer server(state, httpServer);
  relay->isUnstaked.Answers({base::Error("filter failed"), false}, true);
  relay->sendBalanceToOwner.Answers({base::Error("send failed"), base::Error("send failed")},
                                    base::Error());
  extraTask = utils::schedule([this] { tasks->shutdownOnRelayUnstaked(); }, state.basePeriod, 0ms);
  auto returned = server.Returned(kLong);
  extraTask->Stop();

  ASSERT_TRUE(returned.has_value()) << "the listener was not closed";
  EXPECT_EQ(returned->Message(), http::kErrServerClosed);
  auto messages = Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(messages.begin(), messages.begin() + 3),
              ElementsAre("filter failed", "Relay removed. Listening to Unstaked event",
                          "Relay unstaked. Sending balance back to owner"));
  auto calls = relay->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              ElementsAre("IsUnstaked", "IsUnstaked", "IsUnstaked", "SendBalanceToOwner",
                          "SendBalanceToOwner", "SendBalanceToOwner"));
}

// ---- the whole life --------------------------------------------------------------

// The four tasks as start-up starts them, the unstake watcher, and HTTP
// request threads reading the flags, all at once: waiting for stake and
// funding, registering, serving, removal, unstake and the listener's close.
TEST_F(TasksTest, WholeLifeWithEveryTaskAndRequestThreadsAtOnce) {
  StateServer server(state, httpServer);
  std::atomic<bool> staked{false}, funded{false}, onHubRemoved{false}, onHubUnstaked{false};
  std::atomic<bool> registered{false};
  relay->isStaked.Use([&]() -> base::Result<bool> { return staked.load(); });
  relay->balance.Use(
      [&]() -> base::Result<eth::BigInt> { return funded ? kOneEther : kTenthEther; });
  relay->registrationDate.Use([&]() -> base::Result<int64_t> {
    if (!registered)
      return base::Error(base::ErrorKind::kNoRegistration,
                         "Could not receive RelayAdded() events for our relay");
    return kNow - 5;
  });
  relay->registerRelay.Use([&] {
    registered = true;
    return base::Error();
  });
  relay->isRemoved.Use([&]() -> base::Result<bool> { return onHubRemoved.load(); });
  relay->isUnstaked.Use([&]() -> base::Result<bool> { return onHubUnstaked.load(); });

  std::atomic<bool> stopClients{false};
  std::atomic<int> servingAnswers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stopClients) {
        if (Get(server.port, "/") == "serving") ++servingAnswers;
      }
    });
  }
  auto waitServing = [&](bool want) {
    auto deadline = std::chrono::steady_clock::now() + kLong;
    while ((Get(server.port, "/") == "serving") != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };

  tasks->Start();
  ASSERT_TRUE(log.WaitFor("Waiting for stake...", 6));
  staked = true;
  ASSERT_TRUE(log.WaitFor("Server's balance too low. Waiting for funding...", 6));
  EXPECT_EQ(servingAnswers, 0);
  EXPECT_FALSE(registered);
  funded = true;
  ASSERT_TRUE(waitServing(true));
  EXPECT_TRUE(registered);

  onHubRemoved = true;
  ASSERT_TRUE(log.WaitFor("Relay removed. Listening to Unstaked event"));
  ASSERT_TRUE(waitServing(false));
  EXPECT_TRUE(state.removed);
  ASSERT_TRUE(log.WaitFor("Relay removed. No need to wait for owner actions", 4));
  ASSERT_TRUE(tasks->RemovalWatcher()->Wait(kLong));

  onHubUnstaked = true;
  auto returned = server.Returned(kLong);
  stopClients = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(returned.has_value()) << "the listener was not closed";
  EXPECT_EQ(returned->Message(), http::kErrServerClosed);
  EXPECT_GT(servingAnswers, 0);

  // The relay registered once; the registration is not a day old.
  const auto messages = Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Done registering"), 1);
  EXPECT_GE(
      std::count(messages.begin(), messages.end(), "Relay unstaked. Sending balance back to owner"),
      1);
}

// ---- the daemon's stop -----------------------------------------------------------

// A stop cuts the fixed waits short: the three tasks waiting for stake (5 s
// a wait without the short-sleep switch) end in that wait, asking nothing
// more, and a removal seen after the stop starts no unstake watcher.
TEST_F(TasksTest, StopEndsEveryTaskInItsWaitAndStartsNothingMore) {
  state.shortSleep = false;
  relay->isStaked.Always(false);
  tasks->Start();
  ASSERT_TRUE(log.WaitFor("Waiting for stake...", 3));

  tasks->Stop();
  ASSERT_TRUE(tasks->Wait(kLong)) << "a task went on waiting";
  const auto messages = Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Waiting for stake..."), 3);
  EXPECT_EQ(relay->Count("IsStaked"), 3);

  relay->isRemoved.Always(true);
  tasks->stopServingOnRelayRemoved();
  EXPECT_EQ(tasks->UnstakeWatcher(), nullptr);
}

}  // namespace
}  // namespace quenvar
