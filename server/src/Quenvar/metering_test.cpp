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
#include "librelay/txstore/testing/memory_store.h"
#include "metrics/testing/exposition.h"

namespace quenvar {
namespace {

using metrics::testing::Exposition;
using metrics::testing::ParseExposition;
using testing::FakeRelay;
using testing::ScriptedClient;
using txstore::testing::MemoryStore;

Exposition Scrape(const metrics::Registry& r) {
  auto parsed = ParseExposition(r.Expose());
  EXPECT_FALSE(parsed.err) << parsed.err.Message();
  return parsed.ok() ? parsed.value() : Exposition{};
}

double NodeCount(const Exposition& e, const std::string& method, const std::string& outcome) {
  return e.Value("quenvar_node_requests_total", {{"method", method}, {"outcome", outcome}})
      .value_or(-1);
}

TEST(MeteringClient, CountsEachOperationUnderItsJsonRpcMethod) {
  auto inner = std::make_shared<ScriptedClient>();
  metrics::Registry r;
  auto c = NewMeteringClient(inner, r);
  const eth::Address a;
  const std::optional<eth::BigInt> latest;
  struct Case {
    const char* method;
    std::function<void()> call;
  } cases[] = {
      {"eth_getBalance", [&] { (void)c->BalanceAt(a, latest); }},
      {"eth_getBlockByNumber", [&] { (void)c->BlockByNumber(latest); }},
      {"eth_call", [&] { (void)c->CallContract({}, latest); }},
      {"eth_getCode", [&] { (void)c->CodeAt(a, latest); }},
      {"eth_estimateGas", [&] { (void)c->EstimateGas({}); }},
      {"eth_getLogs", [&] { (void)c->FilterLogs({}); }},
      {"eth_getBlockByNumber", [&] { (void)c->HeaderByNumber(latest); }},
      {"net_version", [&] { (void)c->NetworkID(); }},
      {"eth_getTransactionCount", [&] { (void)c->NonceAt(a, latest); }},
      {"eth_getCode", [&] { (void)c->PendingCodeAt(a); }},
      {"eth_getTransactionCount", [&] { (void)c->PendingNonceAt(a); }},
      {"eth_sendRawTransaction", [&] { (void)c->SendTransaction({}); }},
      {"eth_getStorageAt", [&] { (void)c->StorageAt(a, {}, latest); }},
      {"eth_subscribe", [&] { (void)c->SubscribeFilterLogs({}, nullptr); }},
      {"eth_gasPrice", [&] { (void)c->SuggestGasPrice(); }},
      {"eth_getTransactionByHash", [&] { (void)c->TransactionByHash({}); }},
      {"eth_getTransactionReceipt", [&] { (void)c->TransactionReceipt({}); }},
  };
  std::map<std::string, double> expected;
  for (const auto& k : cases) {
    k.call();
    expected[k.method] += 1;
    Exposition e = Scrape(r);
    for (const auto& [method, n] : expected) {
      EXPECT_EQ(NodeCount(e, method, "ok"), n) << "after " << k.method << ": " << method;
      EXPECT_EQ(NodeCount(e, method, "error"), 0) << method;
      EXPECT_EQ(e.Value("quenvar_node_request_duration_seconds_count", {{"method", method}}), n)
          << method;
    }
  }
  EXPECT_EQ(inner->calls(), 17);
  EXPECT_EQ(Scrape(r).Sum("quenvar_node_requests_total"), 17);
}

TEST(MeteringClient, PassesAnswersAndErrorsThroughAndCountsThemByOutcome) {
  auto inner = std::make_shared<ScriptedClient>();
  metrics::Registry r;
  auto c = NewMeteringClient(inner, r);
  auto balance = c->BalanceAt({}, std::nullopt);
  ASSERT_TRUE(balance.ok());
  EXPECT_EQ(balance.value(), 7);
  EXPECT_EQ(c->EstimateGas({}).value(), 41000u);

  inner->FailWith("not found");
  EXPECT_EQ(c->TransactionReceipt({}).err.Message(), "not found");
  inner->FailWith("connection refused");
  EXPECT_EQ(c->TransactionReceipt({}).err.Message(), "connection refused");
  EXPECT_EQ(c->SendTransaction({}).Message(), "connection refused");

  Exposition e = Scrape(r);
  EXPECT_EQ(NodeCount(e, "eth_getTransactionReceipt", "not_found"), 1);
  EXPECT_EQ(NodeCount(e, "eth_getTransactionReceipt", "error"), 1);
  EXPECT_EQ(NodeCount(e, "eth_getTransactionReceipt", "ok"), 0);
  EXPECT_EQ(NodeCount(e, "eth_sendRawTransaction", "error"), 1);
  EXPECT_EQ(NodeCount(e, "eth_getBalance", "ok"), 1);
}

class SteppingClock final : public base::IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'000'000)};
};

TEST(MeteringStore, ReportsEntriesAgeAndResendsAndStopsReadingOnceClosed) {
  auto clock = std::make_shared<SteppingClock>();
  auto inner = std::make_shared<MemoryStore>(clock);
  metrics::Registry r;
  auto store = NewMeteringStore(inner, r, clock);

  Exposition e = Scrape(r);
  EXPECT_EQ(e.Value("quenvar_pending_transactions"), 0);
  EXPECT_EQ(e.Value("quenvar_pending_oldest_age_seconds"), 0);
  EXPECT_EQ(e.Value("quenvar_resends_total"), 0);

  inner->Put(5, 1'000'000 - 30);
  inner->Put(6, 1'000'000 - 400);  // a re-send rewrote 5 later than 6 was written
  inner->Put(7, 1'000'000 - 2);
  eth::Transaction resent;
  resent.nonce = 6;
  EXPECT_FALSE(store->UpdateTransactionByNonce(resent));
  resent.nonce = 9;  // no entry: an error, and no re-send
  EXPECT_EQ(store->UpdateTransactionByNonce(resent).Message(),
            "Could not find transaction with nonce 9");
  EXPECT_FALSE(store->SaveTransaction(resent));  // a new entry is no re-send
  inner->Put(6, 1'000'000 - 400);
  clock->now += std::chrono::seconds(10);

  e = Scrape(r);
  EXPECT_EQ(e.Value("quenvar_pending_transactions"), 4);
  EXPECT_EQ(e.Value("quenvar_pending_oldest_age_seconds"), 410);
  EXPECT_EQ(e.Value("quenvar_resends_total"), 1);
  EXPECT_FALSE(store->Probe());

  EXPECT_FALSE(store->RemoveTransactionsLessThanNonce(7));
  EXPECT_EQ(Scrape(r).Value("quenvar_pending_transactions"), 2);  // 7 and 9

  EXPECT_FALSE(store->Close());
  EXPECT_TRUE(inner->Closed());
  EXPECT_FALSE(store->Open());
  EXPECT_EQ(store->Probe().Message(), "store closed");
  e = Scrape(r);  // the closed store is not read: its gauges are left out
  EXPECT_FALSE(e.Value("quenvar_pending_transactions"));
  EXPECT_FALSE(e.Value("quenvar_pending_oldest_age_seconds"));
}

TEST(MeteringRelay, WaitingReasonFollowsTheLastAnswersThroughTheRelaysLife) {
  auto inner = std::make_shared<FakeRelay>();
  metrics::Registry r;
  MeteringRelay relay(inner, r);
  const eth::BigInt tenth = eth::BigInt(100'000'000'000'000'000ULL);

  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");  // nothing asked yet
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");
  inner->isStaked.Always(base::Error("node down"));
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");
  inner->isStaked.Always(true);
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for funding");
  inner->balance.Always(tenth);  // exactly 0.1 ether is too low
  (void)relay.Balance();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for funding");
  inner->balance.Always(eth::BigInt(tenth + 1));
  (void)relay.Balance();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  inner->balance.Always(base::Error("node down"));  // a failed query changes nothing
  (void)relay.Balance();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  (void)relay.RegistrationDate();  // 0: none found
  EXPECT_EQ(relay.WaitingReason(false), "waiting for registration");
  inner->registrationDate.Always(int64_t{1'700'000'000});
  (void)relay.RegistrationDate();
  inner->refreshGasPrice.Always(base::Error("no price"));
  EXPECT_TRUE(relay.RefreshGasPrice());
  EXPECT_EQ(relay.WaitingReason(false), "waiting for a gas price");
  EXPECT_EQ(relay.WaitingReason(true), "removed");
  // A stake that goes away later puts the relay back to the first wait.
  inner->isStaked.Always(false);
  (void)relay.IsStaked();
  EXPECT_EQ(relay.WaitingReason(false), "waiting for stake");
}

TEST(MeteringRelay, CountsRegistrationsAndCachesTheBalanceForItsAge) {
  auto inner = std::make_shared<FakeRelay>();
  metrics::Registry r;
  MeteringRelay relay(inner, r);
  inner->registerRelay.Always(base::Error("underpriced"));
  EXPECT_EQ(relay.RegisterRelay().Message(), "underpriced");
  inner->registerRelay.Always(base::Error());
  EXPECT_FALSE(relay.RegisterRelay());
  EXPECT_FALSE(relay.RegisterRelay());
  Exposition e = Scrape(r);
  EXPECT_EQ(e.Value("quenvar_registrations_total", {{"outcome", "ok"}}), 2);
  EXPECT_EQ(e.Value("quenvar_registrations_total", {{"outcome", "error"}}), 1);

  auto setBalance = [&](base::Result<eth::BigInt> b) { inner->balance.Always(std::move(b)); };
  auto calls = [&] { return inner->Count("Balance"); };
  // Waits for the background refresh to bring `want`.
  auto eventually = [&](const eth::BigInt& want, std::chrono::milliseconds maxAge) {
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
  for (int i = 0; i < 1000 && calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(calls(), 1);
  EXPECT_FALSE(
      relay.RecentBalance(std::chrono::hours(1)));  // failed; not asked again within the hour
  setBalance(eth::BigInt(42));
  EXPECT_TRUE(eventually(42, std::chrono::milliseconds(0)));

  // A balance the tasks or the gate asked for fills the cache too.
  setBalance(eth::BigInt(43));
  (void)relay.Balance();
  // No refresh of an earlier call still on its way.
  int before = calls();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (calls() == before) break;
    before = calls();
  }
  setBalance(eth::BigInt(44));
  EXPECT_EQ(relay.RecentBalance(std::chrono::hours(1)), 43);  // fresh enough: no query
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls(), before);
  EXPECT_TRUE(eventually(44, std::chrono::milliseconds(0)));
  setBalance(base::Error("node down"));  // a failure keeps the last value
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relay.RecentBalance(std::chrono::milliseconds(0)), 44);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relay.RecentBalance(std::chrono::milliseconds(0)), 44);
}

TEST(RelayRequestMetrics, RefusalReasonsFromTheEnginesTexts) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"Wrong hub address.\nRelay server's hub address: "
       "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B, "
       "request's hub address: 0x0000000000000000000000000000000000000000\n",
       "hub"},
      {"Unacceptable fee", "fee"},
      {"Unacceptable gasPrice", "gas_price"},
      {"Unacceptable RelayMaxNonce", "nonce_bound"},
      {"canRelay() view function returned error code=3. params:EncodedFunction:0x", "can_relay"},
      {"Recipient balance too low: 0, maxCharge: 1000", "deposit"},
      {"Invalid EncodedFunction: expected a two-character prefix", "encoded_function"},
      // Not refusals: node and send failures, and near misses of the texts.
      {"Unacceptable fee ", ""},
      {"unacceptable fee", ""},
      {"nonce too low", ""},
      {"connection refused", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalReason(c.text), c.reason) << c.text;
}

TEST(RelayRequestMetrics, ClassifiesEachWayARequestCanEnd) {
  auto probe = [](bool balanceCalled, bool balanceFailed, bool engineCalled, std::string err,
                  bool sent) {
    RelayRequestProbe p;
    p.balanceCalled = balanceCalled;
    p.balanceFailed = balanceFailed;
    p.engineCalled = engineCalled;
    p.engineError = std::move(err);
    p.engineSent = sent;
    return p;
  };
  const std::string txReply = R"({"nonce":"0x0","gasPrice":"0x1"})";
  struct Case {
    const char* method;
    RelayRequestProbe probe;
    std::string body;
    RelayOutcome want;
  } cases[] = {
      {"POST", probe(true, false, true, "", true), txReply, {"relayed", ""}},
      {"POST",
       probe(true, false, true, "Unacceptable fee", false),
       R"({"error":"Unacceptable fee"})",
       {"refused", "fee"}},
      {"POST",
       probe(true, false, true, "nonce too low", false),
       R"({"error":"nonce too low"})",
       {"engine_error", ""}},
      // Sent but not recorded: an engine error, though a transaction came back.
      {"POST",
       probe(true, false, true, "store: IO error", true),
       R"({"error":"store: IO error"})",
       {"engine_error", ""}},
      {"POST",
       probe(true, false, false, "", false),
       R"({"error":"expected a number"})",
       {"decoding_failure", ""}},
      {"POST",
       probe(false, false, false, "", false),
       R"({"error":"Relay not staked and registered yet"})",
       {"unavailable", "not_ready"}},
      {"OPTIONS",
       probe(false, false, false, "", false),
       R"({"error":"Relay not staked and registered yet"})",
       {"unavailable", "not_ready"}},
      {"POST",
       probe(true, true, false, "", false),
       R"({"error":"connection refused"})",
       {"unavailable", "balance_query"}},
      {"POST",
       probe(true, false, false, "", false),
       R"({"error":"Waiting for funding..."})",
       {"unavailable", "no_balance"}},
      {"POST",
       probe(true, false, false, "", false),
       R"({"error":"Waiting for gasPrice..."})",
       {"unavailable", "no_gas_price"}},
      {"OPTIONS", probe(true, false, false, "", false), "", {"not_post", ""}},
      {"GET", probe(true, false, false, "", false), "", {"not_post", ""}},
      // Past the gate, any error reply before the engine is the decoder's.
      {"POST",
       probe(true, false, false, "", false),
       R"({"error":"Relay not staked"})",
       {"decoding_failure", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyRelayRequest(c.method, c.probe, c.body), c.want) << c.method << " " << c.body;
  }
}

// A stand-in for the gate and handler: asks the balance and then the engine
// through the relay handle, as the real route does, and writes the reply.
http::Handler FakeRoute(std::shared_ptr<relay::IRelay> relay) {
  return [relay](http::ResponseWriter& w, const http::Request& r) {
    auto balance = relay->Balance();
    if (!balance.ok()) return w.Write(R"({"error":")" + balance.err.Message() + "\"}");
    if (r.method != "POST") return;
    if (r.body == "bad") return w.Write(R"({"error":"Invalid json"})");
    auto tx = relay->CreateRelayTransaction({});
    w.Write(tx.err ? R"({"error":")" + tx.err.Message() + "\"}" : std::string("{}"));
  };
}

TEST(RelayRequestMetrics, CountsConcurrentRequestsEachByItsOwnOutcome) {
  auto inner = std::make_shared<FakeRelay>();
  inner->balance.Always(eth::BigInt(1));
  inner->createRelayTransaction.Always(base::Error("Unacceptable fee"));
  metrics::Registry r;
  auto relay = std::make_shared<MeteringRelay>(inner, r);
  http::Handler route = MeterRelayRequests(FakeRoute(relay), r);

  Exposition before = Scrape(r);
  EXPECT_EQ(before.Value("quenvar_relay_requests_total", {{"outcome", "relayed"}}), 0);
  EXPECT_EQ(
      before.Value("quenvar_relay_requests_total", {{"outcome", "refused"}, {"reason", "fee"}}), 0);

  // Threads interleave requests that end differently: each thread's probe
  // must see its own engine answer only.
  constexpr int kThreads = 6, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        http::Request req;
        req.method = t % 3 == 2 ? "OPTIONS" : "POST";
        req.body = t % 3 == 1 ? "bad" : "{}";
        http::ResponseWriter w;
        route(w, req);
      }
    });
  }
  for (auto& th : threads) th.join();
  Exposition e = Scrape(r);
  EXPECT_EQ(e.Value("quenvar_relay_requests_total", {{"outcome", "refused"}, {"reason", "fee"}}),
            2 * kEach);
  EXPECT_EQ(e.Value("quenvar_relay_requests_total", {{"outcome", "decoding_failure"}}), 2 * kEach);
  EXPECT_EQ(e.Value("quenvar_relay_requests_total", {{"outcome", "not_post"}}), 2 * kEach);
  EXPECT_EQ(e.Sum("quenvar_relay_requests_total"), kThreads * kEach);
  EXPECT_EQ(e.Value("quenvar_relay_request_duration_seconds_count"), kThreads * kEach);

  // Outside a metered request the relay records nothing into any probe.
  (void)relay->CreateRelayTransaction({});
  EXPECT_EQ(Scrape(r).Sum("quenvar_relay_requests_total"), kThreads * kEach);
}

}  // namespace
}  // namespace quenvar
