// The metering decorators: what they count and that they pass every call
// and answer through unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Quenvar/metering_client.h"
#include "Quenvar/metering_relay.h"
#include "Quenvar/metering_store.h"
#include "Quenvar/relay_request_metrics.h"
#include "Quenvar/testing/fake_relay.h"
#include "Quenvar/testing/ops_fakes.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/txstore/testing/memory_store.h"
#include "metrics/testing/exposition.h"
#include "rpc/testing/fake_server.h"

namespace quenvar {
namespace {

using metrics::testing::Exposition;
using metrics::testing::ParseExposition;
using testing::FakeRelay;
using testing::ScriptedClient;
using txstore::testing::MemoryStore;

// A parse error fails the test without stopping it, and the empty exposition then lets the
// caller's lookups run without touching a value that is not there.
Exposition Scrape(const metrics::Registry& r) {
  auto parsed = ParseExposition(r.Expose());
  EXPECT_FALSE(parsed.err) << parsed.err.Message();
  return parsed.ok() ? parsed.value() : Exposition{};
}

// A missing sample gives -1, so an expected 0 proves that the sample is exported with the value 0
// and is not merely absent.
double NodeCount(const Exposition& e, const std::string& method, const std::string& outcome) {
  return e.Value("quenvar_node_requests_total", {{"method", method}, {"outcome", outcome}})
      .value_or(-1);
}

// Each operation of the real node client is counted under the method the
// node received for it, read from the node's side, not from a list here
// (over a WebSocket, so that the subscription is sent too).
TEST(MeteringClient, CountsEachOperationUnderTheMethodTheNodeReceived) {
  rpc::testing::FakeServer node(rpc::testing::Transport::kWebSocket);
  auto real = ethclient::NewEthClient(node.Url(), 1 << 20);
  ASSERT_TRUE(real.ok()) << real.err.Message();
  metrics::Registry r;
  auto c = NewMeteringClient(real.value(), r);
  const eth::Address a;
  const std::optional<eth::BigInt> latest;
  // Results are dropped, since only the requests they cause matter here; whether the fake node's
  // answer suits the operation plays no part. An operation added to the client needs a line here
  // to be covered.
  const std::function<void()> calls[] = {
      [&] { (void)c->BalanceAt(a, latest); },
      [&] { (void)c->BlockByNumber(latest); },
      [&] { (void)c->CallContract({}, latest); },
      [&] { (void)c->CodeAt(a, latest); },
      [&] { (void)c->EstimateGas({}); },
      [&] { (void)c->FilterLogs({}); },
      [&] { (void)c->HeaderByNumber(latest); },
      [&] { (void)c->NetworkID(); },
      [&] { (void)c->NonceAt(a, latest); },
      [&] { (void)c->PendingCodeAt(a); },
      [&] { (void)c->PendingNonceAt(a); },
      [&] { (void)c->SendTransaction({}); },
      [&] { (void)c->StorageAt(a, {}, latest); },
      [&] { (void)c->SuggestGasPrice(); },
      [&] { (void)c->TransactionByHash({}); },
      [&] { (void)c->TransactionReceipt({}); },
      [&] { (void)c->ChainID(); },
      [&] {
        (void)c->CallContracts({{}, {}}, latest);
      },
      [&] { (void)c->SubscribeFilterLogs({}, [](const eth::Log&) {}); },
  };
  // Totals per method over all operations so far, kept across the loop because the registry's
  // counters are never reset either.
  std::map<std::string, double> received;
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE("operation " + std::to_string(i));
    // Marks where this operation's requests begin in the node's log, which also holds those of the
    // earlier operations.
    const size_t before = node.Requests().size();
    calls[i]();
    const auto requests = node.Requests();
    // Without this an operation that sent nothing would pass, as the comparisons below would only
    // repeat the earlier totals.
    ASSERT_GT(requests.size(), before);
    // Counts each new request, so an operation may send more than one and still be checked
    // exactly.
    for (size_t k = before; k < requests.size(); ++k) received[requests[k].method] += 1;
    Exposition e = Scrape(r);
    // Checks the earlier methods again too, so an operation counted under another one's method
    // shows at once.
    for (const auto& [method, n] : received) {
      // Adds both outcomes, because the fake node may answer a call with a result or an error and
      // the test takes either. A count under "not_found" would be left out of the sum and fail the
      // comparison.
      double counted = 0;
      for (const char* outcome : {"ok", "error"}) {
        counted +=
            e.Value("quenvar_node_requests_total", {{"method", method}, {"outcome", outcome}})
                .value_or(0);
      }
      EXPECT_EQ(counted, n) << method;
    }
    // The loop above looks only at methods the node received. The sum over all labels also catches
    // a count under a method it never saw.
    EXPECT_EQ(e.Sum("quenvar_node_requests_total"), static_cast<double>(requests.size()));
  }
}

TEST(MeteringClient, PassesAnswersAndErrorsThroughAndCountsThemByOutcome) {
  auto inner = std::make_shared<ScriptedClient>();
  metrics::Registry r;
  auto c = NewMeteringClient(inner, r);
  auto balance = c->BalanceAt({}, std::nullopt);
  ASSERT_TRUE(balance.ok());
  // 7 here and 41000 below are the scripted client's own answers, as the test sets none; they must
  // arrive unaltered.
  EXPECT_EQ(balance.value(), 7);
  EXPECT_EQ(c->EstimateGas({}).value(), 41000u);

  // A missing receipt counts by its kind: a text of the same words is an
  // error like any other.
  inner->FailWith("not found", base::ErrorKind::kNotFound);
  EXPECT_EQ(c->TransactionReceipt({}).err.Message(), "not found");
  inner->FailWith("not found");
  EXPECT_EQ(c->TransactionReceipt({}).err.Message(), "not found");
  inner->FailWith("connection refused");
  // The third receipt failure, after one of kind kNotFound and one with the same text but no such
  // kind.
  EXPECT_EQ(c->TransactionReceipt({}).err.Message(), "connection refused");
  // Returns a bare Error instead of a Result, so this covers the counting of the other return type
  // as well.
  EXPECT_EQ(c->SendTransaction({}).Message(), "connection refused");

  Exposition e = Scrape(r);
  // The three receipt calls split into one "not_found" and two "error", and the next check wants
  // "ok" present at 0.
  EXPECT_EQ(NodeCount(e, "eth_getTransactionReceipt", "not_found"), 1);
  EXPECT_EQ(NodeCount(e, "eth_getTransactionReceipt", "error"), 2);
  EXPECT_EQ(NodeCount(e, "eth_getTransactionReceipt", "ok"), 0);
  EXPECT_EQ(NodeCount(e, "eth_sendRawTransaction", "error"), 1);
  EXPECT_EQ(NodeCount(e, "eth_getBalance", "ok"), 1);
}

// Stands still at second 1,000,000 until a test moves `now`, so ages come out as exact numbers.
class SteppingClock final : public base::IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'000'000)};
};

TEST(MeteringStore, ReportsEntriesAgeAndResendsAndStopsReadingOnceClosed) {
  auto clock = std::make_shared<SteppingClock>();
  // The same clock goes to the inner store and the decorator, so that entry times and the present
  // are on one scale.
  auto inner = std::make_shared<MemoryStore>(clock);
  metrics::Registry r;
  auto store = NewMeteringStore(inner, r, clock);

  Exposition e = Scrape(r);
  // An empty store gives real zeros here, unlike the closed store at the end, which gives no
  // value.
  EXPECT_EQ(e.Value("quenvar_pending_transactions"), 0);
  EXPECT_EQ(e.Value("quenvar_pending_oldest_age_seconds"), 0);
  EXPECT_EQ(e.Value("quenvar_resends_total"), 0);

  // Three entries aged 30, 400 and 2 seconds. The oldest is neither the first nor the last, so the
  // gauge has to search for it.
  inner->Put(5, 1'000'000 - 30);
  inner->Put(6, 1'000'000 - 400);  // a re-send rewrote 5 later than 6 was written
  inner->Put(7, 1'000'000 - 2);
  eth::Transaction resent;
  resent.nonce = 6;
  // The one update that succeeds, and so the only one that may raise the re-send counter. An Error
  // is false when there is no failure.
  EXPECT_FALSE(store->UpdateTransactionByNonce(resent));
  resent.nonce = 9;  // no entry: an error, and no re-send
  EXPECT_EQ(store->UpdateTransactionByNonce(resent).Message(),
            "Could not find transaction with nonce 9");
  EXPECT_FALSE(store->SaveTransaction(resent));  // a new entry is no re-send
  // Puts entry 6 back to its old time after the update above, in place of the entry and not beside
  // it, as the count of 4 below shows.
  inner->Put(6, 1'000'000 - 400);
  clock->now += std::chrono::seconds(10);

  e = Scrape(r);
  // Nonces 5, 6, 7 and 9; the last came from SaveTransaction.
  EXPECT_EQ(e.Value("quenvar_pending_transactions"), 4);
  // Entry 6 was 400 seconds old and the clock has moved on by 10.
  EXPECT_EQ(e.Value("quenvar_pending_oldest_age_seconds"), 410);
  // Of the two updates only that of nonce 6 found an entry, and the save does not count.
  EXPECT_EQ(e.Value("quenvar_resends_total"), 1);
  EXPECT_FALSE(store->Probe());

  // The bound is exclusive: 5 and 6 go, 7 stays. The next scrape shows it at once, since the gauge
  // lists the store anew each time.
  EXPECT_FALSE(store->RemoveTransactionsLessThanNonce(7));
  EXPECT_EQ(Scrape(r).Value("quenvar_pending_transactions"), 2);  // 7 and 9

  EXPECT_FALSE(store->Close());
  // Shows that Close reached the inner store and did not merely set the decorator's own flag.
  EXPECT_TRUE(inner->Closed());
  EXPECT_FALSE(store->Open());
  EXPECT_EQ(store->Probe().Message(), "store closed");
  e = Scrape(r);  // the closed store is not read: its gauges are left out
  // Wants no sample at all; a 0 would claim that the store is empty.
  EXPECT_FALSE(e.Value("quenvar_pending_transactions"));
  EXPECT_FALSE(e.Value("quenvar_pending_oldest_age_seconds"));
}

// Walks the reasons in order, changing one answer at a time. Setting the fake's answer alone moves
// nothing; the relay must be asked before WaitingReason can change.
TEST(MeteringRelay, WaitingReasonFollowsTheLastAnswersThroughTheRelaysLife) {
  auto inner = std::make_shared<FakeRelay>();
  metrics::Registry r;
  MeteringRelay relay(inner, r);
  const eth::BigInt tenth = eth::BigInt(100'000'000'000'000'000ULL);

  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");  // nothing asked yet
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");
  // Goes from "no" to an error, and the reason must stay the same.
  inner->isStaked.Always(base::Error("node down"));
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");
  inner->isStaked.Always(true);
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for funding");
  inner->balance.Always(tenth);  // exactly 0.1 ether is too low
  (void)relay.Balance();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for funding");
  // One wei above the threshold is the smallest balance that counts as funded.
  inner->balance.Always(eth::BigInt(tenth + 1));
  (void)relay.Balance();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  inner->balance.Always(base::Error("node down"));  // a failed query changes nothing
  (void)relay.Balance();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  (void)relay.RegistrationDate();  // 0: none found
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  // Any date other than 0 means registered; the exact moment does not matter.
  inner->registrationDate.Always(int64_t{1'700'000'000});
  (void)relay.RegistrationDate();
  inner->refreshGasPrice.Always(base::Error("no price"));
  // The error must come back to the caller, and true here means that there is one.
  EXPECT_TRUE(relay.RefreshGasPrice());
  EXPECT_EQ(relay.WaitingReason(false), "waiting for a gas price");
  // The removed flag comes from the caller and wins over the remembered answers, which stay as
  // they were.
  EXPECT_EQ(relay.WaitingReason(true), "removed");
  // A stake that goes away later puts the relay back to the first wait.
  inner->isStaked.Always(false);
  (void)relay.IsStaked();
  // Funding and registration are still remembered as "yes", but stake is checked first.
  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");
}

// The balance the engine hands a request's gate tells as much as one asked
// by Balance.
TEST(MeteringRelay, BalanceSeenByTheRequestGateIsKept) {
  auto inner = std::make_shared<FakeRelay>();
  metrics::Registry r;
  MeteringRelay relay(inner, r);
  // Stake has to hold first, or WaitingReason would stop there and hide whether the balance was
  // noticed.
  inner->isStaked.Always(true);
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for funding");
  const eth::BigInt ether("1000000000000000000");
  inner->balance.Always(ether);
  std::vector<eth::BigInt> seen;
  auto tx = relay.CreateRelayTransaction({}, [&](const base::Result<eth::BigInt>& b) {
    // Keeps what the caller's gate was given, to show that the decorator hands on the same
    // balance, and just once.
    seen.push_back(b.value());
    // Refusing here shows two things below: the gate's error comes back unchanged, and the balance
    // is kept although the request failed.
    return base::Error("stop here");
  });
  EXPECT_EQ(tx.err.Message(), "stop here");
  EXPECT_EQ(seen, std::vector<eth::BigInt>{ether});
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  // The value was stored moments ago, so within the hour it is fresh and comes from the gate, not
  // from a new query.
  EXPECT_EQ(relay.RecentBalance(std::chrono::hours(1)), ether);
}

TEST(MeteringRelay, CountsRegistrationsAndCachesTheBalanceForItsAge) {
  auto inner = std::make_shared<FakeRelay>();
  metrics::Registry r;
  MeteringRelay relay(inner, r);
  // One failure and then two successes, so the two outcomes end at different counts and a mix-up
  // of them would show.
  inner->registerRelay.Always(base::Error("underpriced"));
  EXPECT_EQ(relay.RegisterRelay().Message(), "underpriced");
  inner->registerRelay.Always(base::Error());
  EXPECT_FALSE(relay.RegisterRelay());
  EXPECT_FALSE(relay.RegisterRelay());
  Exposition e = Scrape(r);
  EXPECT_EQ(e.Value("quenvar_registrations_total", {{"outcome", "ok"}}), 2);
  EXPECT_EQ(e.Value("quenvar_registrations_total", {{"outcome", "error"}}), 1);

  auto setBalance = [&](base::Result<eth::BigInt> b) { inner->balance.Always(std::move(b)); };
  // Counts calls on the wrapped engine, so it sees background refreshes as well as calls through
  // the decorator.
  auto calls = [&] { return inner->Count("Balance"); };
  // Waits for the background refresh to bring `want`.
  auto eventually = [&](const eth::BigInt& want, std::chrono::milliseconds maxAge) {
    // Polls for at least 10 seconds before giving up. With a `maxAge` of 0 the polling itself
    // starts the refreshes, and a later round sees their answer.
    for (int i = 0; i < 1000; ++i) {
      if (relay.RecentBalance(maxAge) == want) {
        // Lets a refresh that call may have started end before going on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  setBalance(base::Error("node down"));
  EXPECT_FALSE(relay.RecentBalance(std::chrono::hours(1)));  // none seen yet; one refresh starts
  // The refresh runs on its own thread, so its call may come a little after RecentBalance has
  // returned.
  for (int i = 0; i < 1000 && calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(calls(), 1);
  // The value is still missing and therefore stale, but the attempt is under an hour old, so no
  // new one is due.
  EXPECT_FALSE(
      relay.RecentBalance(std::chrono::hours(1)));  // failed; not asked again within the hour
  setBalance(eth::BigInt(42));
  // An age of 0 makes a new attempt due again despite the recent failure.
  EXPECT_TRUE(eventually(42, std::chrono::milliseconds(0)));

  // A balance the tasks or the gate asked for fills the cache too.
  setBalance(eth::BigInt(43));
  (void)relay.Balance();
  // No refresh of an earlier call still on its way.
  int before = calls();
  // Waits until the call count holds still for 50 ms, at most 100 rounds, so that a late refresh
  // cannot upset the exact comparison below.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (calls() == before) break;
    before = calls();
  }
  // The engine now says 44 while the cache holds 43, so the next answer tells which of the two was
  // read.
  setBalance(eth::BigInt(44));
  EXPECT_EQ(relay.RecentBalance(std::chrono::hours(1)), 43);  // fresh enough: no query
  // Gives a refresh started by mistake time to reach the engine before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls(), before);
  EXPECT_TRUE(eventually(44, std::chrono::milliseconds(0)));
  setBalance(base::Error("node down"));  // a failure keeps the last value
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This call returns the cached 44 and may start a refresh that fails; the call after the pause
  // shows that the failure did not clear the value.
  EXPECT_EQ(relay.RecentBalance(std::chrono::milliseconds(0)), 44);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relay.RecentBalance(std::chrono::milliseconds(0)), 44);
}

// The labels are what dashboards and alerts select on: each way a request
// can end keeps its label, each refusal its reason, and an engine error of
// any other kind (a node's, a time-out) is no refusal.
TEST(RelayRequestMetrics, LabelsEachWayARequestCanEnd) {
  using base::ErrorKind;
  using E = RelayRouteEnd;
  // `in` is how the route ended, with the engine's error kind where there is one; `want` is the
  // outcome and reason labels. An empty reason means that the outcome has none.
  struct Case {
    RelayRouteOutcome in;
    RelayOutcome want;
  } cases[] = {
      {{E::kRelayed}, {"relayed", ""}},
      {{E::kEngineFailed, ErrorKind::kWrongHub}, {"refused", "hub"}},
      {{E::kEngineFailed, ErrorKind::kUnacceptableFee}, {"refused", "fee"}},
      {{E::kEngineFailed, ErrorKind::kUnacceptableGasPrice}, {"refused", "gas_price"}},
      {{E::kEngineFailed, ErrorKind::kUnacceptableNonceBound}, {"refused", "nonce_bound"}},
      {{E::kEngineFailed, ErrorKind::kCanRelayRefused}, {"refused", "can_relay"}},
      {{E::kEngineFailed, ErrorKind::kDepositTooLow}, {"refused", "deposit"}},
      {{E::kEngineFailed, ErrorKind::kInvalidEncodedFunction}, {"refused", "encoded_function"}},
      {{E::kEngineFailed, ErrorKind::kUnspecified}, {"engine_error", ""}},
      {{E::kEngineFailed, ErrorKind::kTimedOut}, {"engine_error", ""}},
      {{E::kEngineFailed, ErrorKind::kUnprotectedRefused}, {"engine_error", ""}},
      {{E::kDecodingFailure}, {"decoding_failure", ""}},
      {{E::kNotReady}, {"unavailable", "not_ready"}},
      {{E::kBalanceQueryFailed}, {"unavailable", "balance_query"}},
      {{E::kNoBalance}, {"unavailable", "no_balance"}},
      {{E::kNoGasPrice}, {"unavailable", "no_gas_price"}},
      {{E::kNotPost}, {"not_post", ""}},
      {{E::kNoTransaction}, {"other", ""}},
  };
  for (const auto& c : cases) {
    // The message names the wanted labels, since the cases share this one line.
    EXPECT_EQ(LabelOf(c.in), c.want) << c.want.outcome << " " << c.want.reason;
  }
}

// A stand-in for the gate and handler: reports as the real route does, from
// what the relay answers.
http::Handler FakeRoute(std::shared_ptr<relay::IRelay> relay, RelayRouteObserver observe) {
  // Copies both arguments into the handler, which is called after FakeRoute has returned.
  return [relay, observe](http::ResponseWriter& w, const http::Request& r) {
    // Each path reports exactly once, and the early returns keep a request that is not a POST, or
    // has a bad body, from reaching the relay.
    if (r.method != "POST") return observe({RelayRouteEnd::kNotPost});
    if (r.body == "bad") return observe({RelayRouteEnd::kDecodingFailure});
    auto tx = relay->CreateRelayTransaction({}, nullptr);
    w.Write(tx.err ? R"({"error":")" + tx.err.Message() + "\"}" : std::string("{}"));
    // The error kind goes along because the refusal's reason label is chosen from it.
    observe(tx.err ? RelayRouteOutcome{RelayRouteEnd::kEngineFailed, tx.err.Kind()}
                   : RelayRouteOutcome{RelayRouteEnd::kRelayed});
  };
}

TEST(RelayRequestMetrics, CountsConcurrentRequestsEachByItsOwnOutcome) {
  auto relay = std::make_shared<FakeRelay>();
  // Each request that reaches the relay is refused over its fee, so well-formed POSTs have one
  // known outcome.
  relay->createRelayTransaction.Always(
      base::Error(base::ErrorKind::kUnacceptableFee, "Unacceptable fee"));
  metrics::Registry r;
  RelayRequestMetrics metrics(r);
  // Timing wraps the whole route while the observer inside counts the outcome. The observer refers
  // to `metrics`, which must therefore outlive `route`.
  http::Handler route =
      metrics.Timed(FakeRoute(relay, [&metrics](const RelayRouteOutcome& o) { metrics.Count(o); }));

  // The labels must already be there at 0 before the first request.
  Exposition before = Scrape(r);
  EXPECT_EQ(before.Value("quenvar_relay_requests_total", {{"outcome", "relayed"}}), 0);
  EXPECT_EQ(
      before.Value("quenvar_relay_requests_total", {{"outcome", "refused"}, {"reason", "fee"}}), 0);

  constexpr int kThreads = 6, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        http::Request req;
        // By t % 3, threads 0 and 3 send good POSTs, 1 and 4 a bad body, 2 and 5 OPTIONS: two
        // threads for each outcome.
        req.method = t % 3 == 2 ? "OPTIONS" : "POST";
        req.body = t % 3 == 1 ? "bad" : "{}";
        // Request and writer belong to one iteration; the threads share only the route, the relay
        // and the metrics.
        http::ResponseWriter w;
        route(w, req);
      }
    });
  }
  // All threads must have ended before the scrape, or the exact totals would not hold yet.
  for (auto& th : threads) th.join();
  Exposition e = Scrape(r);
  // Two threads of 300 requests give 600; a lost update under contention would leave fewer.
  EXPECT_EQ(e.Value("quenvar_relay_requests_total", {{"outcome", "refused"}, {"reason", "fee"}}),
            2 * kEach);
  EXPECT_EQ(e.Value("quenvar_relay_requests_total", {{"outcome", "decoding_failure"}}), 2 * kEach);
  EXPECT_EQ(e.Value("quenvar_relay_requests_total", {{"outcome", "not_post"}}), 2 * kEach);
  // 6 times 300 is 1800 over all labels, so no request was counted twice or under a further label.
  EXPECT_EQ(e.Sum("quenvar_relay_requests_total"), kThreads * kEach);
  // The duration covers each request, including those that never reached the relay.
  EXPECT_EQ(e.Value("quenvar_relay_request_duration_seconds_count"), kThreads * kEach);
}

}  // namespace
}  // namespace quenvar
