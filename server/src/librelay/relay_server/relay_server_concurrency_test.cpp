// Readers of the gas price and the chain id while other threads replace or
// fill them. Run under ThreadSanitizer too (label "concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/fake_client.h"
#include "librelay/txstore/testing/memory_store.h"

namespace relay {
namespace {

using testing::FakeClient;

std::shared_ptr<RelayServer> Build(std::shared_ptr<FakeClient> client, int percent) {
  auto key = eth::PrivateKey::FromBytes(eth::Bytes(32, 7));
  auto r =
      NewRelayServer({}, 70, "", "", {}, 0, 0, 0, percent, key.value(), 0, 0, "", std::move(client),
                     std::make_shared<txstore::testing::MemoryStore>(), nullptr, false);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return r.value();
}

// Multi-limb values, so that a torn read would give a number outside the set.
eth::BigInt Suggestion(int i) {
  return (eth::BigInt(1) << 300) * (i + 1) + i;
}

TEST(RelayServerConcurrency, GasPriceReadersSeeOnlyWholeValues) {
  constexpr int kRefreshes = 2000;
  auto client = std::make_shared<FakeClient>();
  std::atomic<int> next{0};
  client->suggestGasPrice = [&]() -> base::Result<eth::BigInt> {
    int i = next++;
    if (i % 5 == 4) return base::Error("node down");
    return Suggestion(i % 16);
  };
  auto server = Build(client, 0);

  std::set<eth::BigInt> valid{0};
  for (int i = 0; i < 16; ++i) valid.insert(Suggestion(i));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      ++started;
      do {
        if (!valid.contains(server->GasPrice())) ++bad;
        ++reads;
      } while (!done.load());
    });
  }
  std::thread writer([&] {
    // On a loaded machine the writer could finish before a reader runs at
    // all; the refreshes only start once every reader is reading.
    while (started.load() < 4) std::this_thread::yield();
    for (int i = 0; i < kRefreshes; ++i) (void)server->RefreshGasPrice();
    done = true;
  });
  writer.join();
  for (auto& r : readers) r.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(valid.contains(server->GasPrice()));
  EXPECT_NE(server->GasPrice(), 0);
}

TEST(RelayServerConcurrency, ChainIdFilledByManyThreadsAtOnce) {
  auto client = std::make_shared<FakeClient>();
  client->networkID = [] { return base::Result<eth::BigInt>(eth::BigInt(1337)); };
  auto server = Build(client, 10);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = server->ChainID();
        if (!id.ok() || id.value() != 1337) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Only threads that found nothing cached asked; there are at most eight.
  EXPECT_GE(client->networkIDCalls.load(), 1);
  EXPECT_LE(client->networkIDCalls.load(), 8);
}

TEST(RelayServerConcurrency, OwnerAddressFilledOnceWhileRead) {
  auto server = Build(std::make_shared<FakeClient>(), 10);
  const eth::Address owner = eth::AddressFromLenient("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  std::atomic<int> stored{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        eth::Address a = server->OwnerAddress.Load();
        if (a != eth::Address{} && a != owner) ++bad;
        if (a == eth::Address{} && server->OwnerAddress.StoreIf(eth::Address{}, owner)) ++stored;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(server->OwnerAddress.Load(), owner);
}

}  // namespace
}  // namespace relay
