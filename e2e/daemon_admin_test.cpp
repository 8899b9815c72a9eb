// The admin listener of the real daemon: off by default (nothing listens
// but the relay's port), and on a development chain through the whole
// life: "/readyz" with each waiting reason in turn, then ready, then
// removed; "/metrics" counters that move by exactly the requests sent, with
// every line read by the strict exposition reader.
//
// A fault proxy in front of the node (e2e/ops_rpc_proxy.js) holds the relay
// at the two waits a healthy chain passes at once: it refuses eth_getLogs
// (the registration cannot be seen) and then eth_gasPrice (no gas price).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/chain_driver.h"
#include "e2e/ops_e2e.h"

namespace e2e::ops {
namespace {

using ::testing::UnorderedElementsAre;

constexpr const char* kClosedNode = "http://127.0.0.1:1";
constexpr const char* kHub = "0x254dffcd3277c0b1660f6d42efbb754edababc2b";

TEST(DaemonAdmin, OffByDefaultNothingListensButTheRelaysPort) {
  AdminDaemon off(kClosedNode, kHub, /*admin=*/false);
  EXPECT_THAT(off.Process().ListeningPorts(), UnorderedElementsAre(off.Port()));

  AdminDaemon on(kClosedNode, kHub);
  EXPECT_THAT(on.Process().ListeningPorts(), UnorderedElementsAre(on.Port(), on.AdminPort()));
  // The admin routes are on their own port only; the relay's router does
  // not know them.
  EXPECT_EQ(Http(on.Url(), "GET", "/metrics").status, 404);
  EXPECT_EQ(Http(on.Url(), "GET", "/healthz").status, 404);
  EXPECT_EQ(Http(on.AdminUrl(), "GET", "/getaddr").status, 404);
  HttpReply health = on.Admin("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  HttpReply ready = on.Admin("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "waiting for stake\n");  // the node cannot be reached
}

TEST(DaemonAdmin, AnAdminAddressThatCannotBeBoundEndsTheStartUp) {
  AdminDaemon holder(kClosedNode, kHub, /*admin=*/false);  // holds its port
  testutil::TempDir work;
  DaemonOptions o;
  o.cwd = work.Path();
  o.env = {{"PATH", "/usr/bin:/bin"},
           {"PWD", work.Path()},
           {"QUENVAR_ADMIN_ADDR", "127.0.0.1:" + std::to_string(holder.Port())}};
  o.args = {"-EthereumNodeUrl", kClosedNode, "-Workdir",
            work.Path(),        "-Port",     std::to_string(FreePort())};
  Daemon d(o);
  EXPECT_EQ(d.WaitExit(), 1) << d.Stderr();
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("Admin listener: listen tcp 127.0.0.1:"));
  EXPECT_THAT(d.Stderr(), ::testing::Not(::testing::HasSubstr("Quenvar started")));
}

// On a chain of its own: the node suggests the prices its last blocks paid,
// so other tests' relayed calls on a shared chain would move the relay's
// price between a reading and the requests priced from it, and refuse
// requests the counts below do not expect.
TEST(DaemonAdmin, OnTheChainThroughTheWholeLife) {
  testutil::TempDir chainDir;
  auto own = OwnChain::Start(chainDir.Path());
  ASSERT_TRUE(own.ok()) << own.err.Message();
  const json::object& chain = own.value()->Info();
  FaultProxy proxy(Str(chain, "rpcUrl"));
  ASSERT_FALSE(proxy.Url().empty()) << "the fault proxy did not start";
  auto accounts = testutil::NewFundedAccounts(Str(chain, "rpcUrl"), 2);
  ASSERT_FALSE(accounts.err) << accounts.err.Message();
  const std::string ownerKey = accounts.value()[0].privateKey;
  const std::string senderKey = accounts.value()[1].privateKey;

  AdminDaemon d(proxy.Url(), Str(chain, "hub"));
  const std::string relay = d.Address();
  ASSERT_FALSE(relay.empty()) << d.Process().Stderr();
  std::string lastReadyz;
  auto readyzIs = [&](int status, const std::string& body) {
    return WaitFor([&] {
      HttpReply r = d.Admin("/readyz");
      lastReadyz = std::to_string(r.status) + " " + r.body;
      return r.status == status && r.body == body;
    });
  };

  EXPECT_TRUE(readyzIs(503, "waiting for stake\n")) << lastReadyz;
  proxy.Fail({"eth_getLogs"});
  Owner({{"op", "stake"}, {"info", chain}, {"ownerKey", ownerKey}, {"relay", relay}});
  EXPECT_TRUE(readyzIs(503, "waiting for funding\n")) << lastReadyz;
  Owner({{"op", "fund"},
         {"info", chain},
         {"ownerKey", ownerKey},
         {"relay", relay},
         {"wei", "2000000000000000000"}});
  EXPECT_TRUE(readyzIs(503, "waiting for registration\n")) << lastReadyz;
  // The registration is sent (and mined) while the logs stay hidden.
  EXPECT_TRUE(WaitFor([&] {
    return d.Scrape().Value("quenvar_registrations_total", {{"outcome", "ok"}}).value_or(0) >= 1;
  })) << d.Process().Stderr();
  proxy.Fail({"eth_gasPrice"});
  EXPECT_TRUE(readyzIs(503, "waiting for a gas price\n")) << lastReadyz;
  proxy.Fail({});
  EXPECT_TRUE(readyzIs(200, "ready\n")) << lastReadyz << d.Process().Stderr();
  EXPECT_EQ(d.Admin("/healthz").status, 200);

  metrics::testing::Exposition before = d.Scrape();
  EXPECT_EQ(before.Value("quenvar_ready"), 1);
  EXPECT_EQ(before.Value("quenvar_removed"), 0);
  EXPECT_GT(before.Value("quenvar_gas_price_wei").value_or(0), 0);
  EXPECT_GT(before.Value("quenvar_relay_balance_wei").value_or(0), 1e18);
  EXPECT_EQ(before.Value("quenvar_build_info", {{"version", "0.4.0"}}), 1);
  EXPECT_GT(
      before.Value("quenvar_node_requests_total", {{"method", "eth_getLogs"}, {"outcome", "error"}})
          .value_or(0),
      0);

  // Three relayed calls (mined), two refused by fee, one that does not decode.
  for (int i = 0; i < 3; ++i) {
    json::value r =
        Owner({{"op", "relay"}, {"info", chain}, {"url", d.Url()}, {"senderKey", senderKey}});
    EXPECT_EQ(r.is_object() && r.as_object().contains("receiptStatus")
                  ? r.at("receiptStatus").as_int64()
                  : -1,
              1)
        << json::serialize(r) << d.Process().Stderr();
  }
  const std::string lowFee = R"({"RelayHubAddress":")" + Str(chain, "hub") + R"(","RelayFee":1})";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Http(d.Url(), "POST", "/relay", lowFee).body, R"({"error":"Unacceptable fee"})");
  }
  EXPECT_THAT(Http(d.Url(), "POST", "/relay", R"({"GasPrice":"100"})").body,
              ::testing::StartsWith(R"({"error":)"));

  metrics::testing::Exposition after = d.Scrape();
  auto delta = [&](std::map<std::string, std::string> labels) {
    return after.Value("quenvar_relay_requests_total", labels).value_or(-1000) -
           before.Value("quenvar_relay_requests_total", labels).value_or(0);
  };
  EXPECT_EQ(delta({{"outcome", "relayed"}}), 3);
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "fee"}}), 2);
  EXPECT_EQ(delta({{"outcome", "decoding_failure"}}), 1);
  // The relay op tries again at a fresh price when the relay's own price
  // rose past its offer in between (each relayed call raises it): those
  // refusals are counted too, and are all there is beside the six.
  const double retried = std::max(0.0, delta({{"outcome", "refused"}, {"reason", "gas_price"}}));
  EXPECT_EQ(after.Sum("quenvar_relay_requests_total") - before.Sum("quenvar_relay_requests_total"),
            6 + retried);
  EXPECT_EQ(after.Value("quenvar_relay_request_duration_seconds_count").value_or(0) -
                before.Value("quenvar_relay_request_duration_seconds_count").value_or(0),
            6 + retried);
  EXPECT_GE(after.Value("quenvar_node_requests_total",
                        {{"method", "eth_sendRawTransaction"}, {"outcome", "ok"}})
                    .value_or(0) -
                before
                    .Value("quenvar_node_requests_total",
                           {{"method", "eth_sendRawTransaction"}, {"outcome", "ok"}})
                    .value_or(0),
            3);
  EXPECT_GE(after.Value("quenvar_nonce_counter").value_or(0), 4);  // registration + 3

  // Every refusal of the engine, with its real text, lands on its reason.
  json::value refusals =
      Drive("e2e/routes_driver.js",
            {{"op", "refusals"}, {"info", chain}, {"url", d.Url()}, {"senderKey", senderKey}});
  ASSERT_TRUE(refusals.is_object() && refusals.as_object().contains("fee"))
      << json::serialize(refusals);
  before = after;
  after = d.Scrape();
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "hub"}}), 2);  // wrong and null body
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "fee"}}), 1);
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "gas_price"}}), 1);
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "nonce_bound"}}), 1);
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "can_relay"}}), 2);
  EXPECT_EQ(delta({{"outcome", "refused"}, {"reason", "deposit"}}), 1);
  EXPECT_EQ(delta({{"outcome", "decoding_failure"}}), 1);
  EXPECT_EQ(delta({{"outcome", "engine_error"}}), 0);
  EXPECT_EQ(delta({{"outcome", "relayed"}}), 0);

  Owner({{"op", "remove"}, {"info", chain}, {"ownerKey", ownerKey}, {"relay", relay}});
  EXPECT_TRUE(readyzIs(503, "removed\n")) << lastReadyz;
  EXPECT_EQ(d.Scrape().Value("quenvar_removed"), 1);
  EXPECT_EQ(d.Admin("/healthz").status, 200);  // still serving, just not relaying
  EXPECT_TRUE(d.Process().Running());
}

}  // namespace
}  // namespace e2e::ops
