// The admin routes as a handler: health, readiness with its reasons, the
// exposition, and nothing else.

#include "Quenvar/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "Quenvar/testing/fake_relay.h"
#include "Quenvar/testing/ops_fakes.h"
#include "librelay/txstore/testing/memory_store.h"
#include "metrics/testing/exposition.h"

namespace quenvar {
namespace {

using ::testing::HasSubstr;

struct Reply {
  int status;
  std::string contentType;
  std::string body;
};

// Runs the real admin handler over metering wrappers around a fake relay and an in-memory store.
// The registry is declared first, so it is destroyed last, after the wrappers built on it and the
// handler that keeps a raw pointer to it.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    relay = std::make_shared<MeteringRelay>(engine, registry);
    store = NewMeteringStore(memory, registry, nullptr);
    registry.AddInfo("quenvar_build_info", "The daemon's version.", {{"version", "0.4.0"}});
    AdminSources src;
    src.registry = &registry;
    src.relay = relay;
    src.store = store;
    src.listenerUp = [this] { return listenerUp.load(); };
    src.ready = [this] { return ready.load(); };
    src.removed = [this] { return removed.load(); };
    handler = NewAdminHandler(std::move(src));
  }

  Reply Get(const std::string& path, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    http::ResponseWriter w;
    handler(w, r);
    return {w.Status(), w.SentHeader().Get("Content-Type"), w.Body()};
  }

  metrics::Registry registry;
  std::shared_ptr<testing::FakeRelay> engine = std::make_shared<testing::FakeRelay>();
  std::shared_ptr<txstore::testing::MemoryStore> memory =
      std::make_shared<txstore::testing::MemoryStore>();
  std::shared_ptr<MeteringRelay> relay;
  std::shared_ptr<MeteringStore> store;
  // The source lambdas load these on every request, so a test changes a flag and the next Get sees
  // it without a new handler.
  std::atomic<bool> listenerUp{true}, ready{false}, removed{false};
  http::Handler handler;
};

TEST_F(AdminTest, HealthzNeedsTheListenerAndAReadableStore) {
  Reply r = Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");

  listenerUp = false;
  r = Get("/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "relay listener not up\n");

  // The listener has to be up again first, since its check comes before the store's and would hide
  // the store's reason.
  listenerUp = true;
  EXPECT_FALSE(store->Close());
  r = Get("/healthz");
  EXPECT_EQ(r.status, 503);
  // The handler adds the "store: " prefix; the rest is the message of the error from Probe.
  EXPECT_EQ(r.body, "store: store closed\n");
}

TEST_F(AdminTest, ReadyzNamesEachWaitInTurnThenServesThenReportsRemoval) {
  auto expect503 = [&](const char* reason) {
    Reply r = Get("/readyz");
    EXPECT_EQ(r.status, 503) << reason;
    EXPECT_EQ(r.body, std::string(reason) + "\n");
  };
  expect503("waiting for stake");
  // Each step sets the fake engine's answer and then asks for it through the metering relay,
  // before the next reason is expected.
  engine->isStaked.Always(true);
  (void)relay->IsStaked();
  expect503("waiting for funding");
  engine->balance.Always(eth::BigInt(200'000'000'000'000'000ULL));
  (void)relay->Balance();
  expect503("waiting for registration");
  engine->registrationDate.Always(int64_t{1'700'000'000});
  (void)relay->RegistrationDate();
  expect503("waiting for a gas price");
  EXPECT_FALSE(relay->RefreshGasPrice());
  // The handler takes readiness from this flag, not from the relay's progress, so the test sets it
  // by hand.
  ready = true;
  Reply r = Get("/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
  removed = true;  // `ready` may still be set: removal wins
  expect503("removed");
}

TEST_F(AdminTest, MetricsIsTheExpositionAndOtherPathsAreNotFound) {
  Reply r = Get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
  auto parsed = metrics::testing::ParseExposition(r.body);
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
  EXPECT_EQ(parsed.value().Value("quenvar_build_info", {{"version", "0.4.0"}}), 1);
  EXPECT_EQ(parsed.value().Value("quenvar_pending_transactions"), 0);

  // Routes match the whole path: a trailing slash, a further segment or a longer name such as
  // "/readyz2" finds nothing.
  for (const char* path : {"/", "/relay", "/getaddr", "/metrics/", "/healthz/x", "/readyz2"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  // The route never looks at the method, so HEAD gets the same status as GET.
  EXPECT_EQ(Get("/metrics", "HEAD").status, 200);
}

}  // namespace
}  // namespace quenvar
