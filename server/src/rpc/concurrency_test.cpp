/*
 * Checks the client under many threads against a fake node: each call must get its own answer, no
 * notification may come after its subscription ended, and lost connections may cost answers but
 * not mix them up. Worker threads send numbers or subscribe and count mismatches in atomics, which
 * the test thread checks after joining them. In the last two tests a further thread pushes
 * notifications or drops connections until the workers are done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "rpc/client.h"
#include "rpc/testing/fake_server.h"

namespace rpc {
namespace {
namespace json = boost::json;
using testing::FakeServer;
using testing::Reply;
using testing::Transport;
using namespace std::chrono_literals;

class ConcurrencyTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, ConcurrencyTest,
                         ::testing::Values(Transport::kHttp, Transport::kWebSocket,
                                           Transport::kIpc),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return p.param == Transport::kHttp        ? "http"
                                  : p.param == Transport::kWebSocket ? "ws"
                                                                     : "ipc";
                         });

TEST_P(ConcurrencyTest, EveryCallerGetsItsOwnAnswer) {
  constexpr int kThreads = 32, kCalls = 50;
  FakeServer server(GetParam());
  // Answers are held back a little, by different amounts, so that they
  // overtake each other on the shared streams.
  server.On("echo", [](const json::array& p) {
    // The delay is the value modulo 3 in milliseconds: 1000 waits 1 ms, 1001 waits 2 ms and 1002
    // not at all, so it can overtake both.
    return Reply::Result(p.at(0)).After(std::chrono::milliseconds(p.at(0).as_int64() % 3));
  });
  auto dialed = Client::Dial(server.Url());
  ASSERT_FALSE(dialed.err) << dialed.err.Message();
  auto client = dialed.value();
  std::atomic<int> wrong = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique across threads because kCalls stays below 1000: call 7 of thread 2 sends 2007. A
        // swapped answer therefore always shows as a different number.
        int64_t mine = t * 1000 + i;
        auto got = client->Call("echo", json::array{mine});
        if (got.err) {
          ++failed;
        } else if (got.value() != mine) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  std::set<int64_t> ids;
  for (const auto& r : server.Requests()) ids.insert(r.id.as_int64());
  // A repeated id would shrink the set below 32 * 50 = 1600. With 1600 distinct ids, a lowest of 1
  // and a highest of 1600, there are no gaps either.
  ASSERT_EQ(ids.size(), size_t{kThreads * kCalls});
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kThreads * kCalls);
}

// Subscriptions come and go on many threads while notifications stream in:
// no callback may run once Unsubscribe has returned.
TEST(Concurrency, SubscriptionChurn) {
  FakeServer server(Transport::kWebSocket);
  // The node streams notifications for the live subscriptions only, so that
  // its output never piles up behind the answers (sanitizer builds are slow).
  std::mutex mu;
  std::set<std::string> live;
  int next = 0;
  server.On("eth_subscribe", [&](const json::array&) {
    std::lock_guard lock(mu);
    std::string id = "0x" + std::to_string(++next);
    live.insert(id);
    return Reply::Result(json::string(id));
  });
  server.On("eth_unsubscribe", [&](const json::array& p) {
    std::lock_guard lock(mu);
    live.erase(std::string(p.at(0).as_string()));
    return Reply::Result(true);
  });
  auto client = Client::Dial(server.Url()).value();
  ASSERT_TRUE(client);

  std::atomic<bool> stop = false;
  std::thread pusher([&] {
    for (int n = 0; !stop; ++n) {
      std::set<std::string> ids;
      {
        std::lock_guard lock(mu);
        // Copied so that Push runs without the lock, which the subscribe and unsubscribe handlers
        // need too.
        ids = live;
      }
      for (const auto& id : ids) server.Push(FakeServer::Notification(id, n));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> late = 0, delivered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // One flag per subscription, shared with its callback, so a callback that runs after this
        // iteration still reads valid memory.
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto sub = client->Subscribe("eth", json::array{"newHeads"},
                                     [gone, &late, &delivered](const json::value&) {
                                       if (*gone) ++late;
                                       ++delivered;
                                     });
        // A failed assertion returns from this lambda only: it ends this worker, not the whole
        // test.
        ASSERT_FALSE(sub.err) << sub.err.Message();
        std::this_thread::sleep_for(2ms);
        // The flag is set only after this returns; set earlier, it would count callbacks that are
        // still allowed as late.
        sub.value()->Unsubscribe();
        *gone = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Gives notifications already on their way time to arrive, so that a late callback is counted
  // before the check.
  std::this_thread::sleep_for(20ms);
  stop = true;
  pusher.join();
  EXPECT_EQ(late, 0);
  EXPECT_GT(delivered, 0);
}

// The node drops the connection again and again while calls are in flight:
// each call gets its own answer or an error, never another call's answer.
TEST(Concurrency, CallsAcrossLostConnections) {
  FakeServer server(Transport::kIpc);
  server.On("echo", [](const json::array& p) { return Reply::Result(p.at(0)).After(1ms); });
  auto client = Client::Dial(server.Url(), Options{.requestTimeout = 2s}).value();
  ASSERT_TRUE(client);
  std::atomic<bool> stop = false;
  std::thread dropper([&] {
    while (!stop) {
      std::this_thread::sleep_for(5ms);
      server.DropConnections();
    }
  });
  std::atomic<int> wrong = 0, ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        int64_t mine = t * 1000 + i;
        auto got = client->Call("echo", json::array{mine});
        // Errors are expected while connections drop; only an answer carrying another call's
        // number is wrong.
        if (got.err) continue;
        if (got.value() != mine) ++wrong;
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  dropper.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(ok, 0);
  // More than one connection shows that the client dialled again after a drop.
  EXPECT_GT(server.Connections(), 1u);
}

}  // namespace
}  // namespace rpc
