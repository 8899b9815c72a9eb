// Readers of the gas price and the chain id while other threads replace or
// fill them. Run under ThreadSanitizer too (label "concurrency").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/fake_client.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/relay_server/testing/test_params.h"
#include "librelay/txstore/testing/memory_store.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::ElementsAre;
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
  client->chainID = [] { return base::Result<eth::BigInt>(eth::BigInt(1337)); };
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
  EXPECT_GE(client->chainIDCalls.load(), 1);
  EXPECT_LE(client->chainIDCalls.load(), 8);
}

// getRelay's answer: (totalStake, unstakeDelay, unstakeTime, owner, state).
eth::Bytes GetRelayAnswer(const eth::BigInt& stake, const eth::Address& owner) {
  eth::Bytes out;
  for (const eth::BigInt& word :
       {stake, eth::BigInt(0), eth::BigInt(0), eth::FromBigEndian(owner), eth::BigInt(1)}) {
    eth::Bytes w = eth::ToBigEndian(word);
    out.insert(out.end(), 32 - w.size(), 0);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// Six callers of IsStaked whose hub answers are held until all six wait,
// then released together, so that they reach the owner's adoption at once:
// the owner is adopted by one of them, with its lines once, and a
// configured owner is never replaced.
TEST(RelayServerConcurrency, OwnerIsAdoptedOnceByCallersReleasedTogether) {
  constexpr int kCallers = 6;
  constexpr int kRounds = 200;
  const eth::Address hubOwner =
      eth::AddressFromLenient("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  const eth::Address configured =
      eth::AddressFromLenient("0x70997970C51812dc3A010C7d01b50e0d17dc79C8");
  for (const eth::Address& ownerBefore : {eth::Address(), configured}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(
          (ownerBefore == eth::Address() ? "no owner, round " : "configured owner, round ") +
          std::to_string(round));
      auto client = std::make_shared<FakeClient>();
      // A spinning barrier: the six leave it at the same moment, not one by
      // one as a condition variable's waiters would.
      std::atomic<int> waiting{0};
      client->callContract = [&](const eth::CallMsg&, const FakeClient::OptBlock&) {
        ++waiting;
        while (waiting.load() < kCallers) std::this_thread::yield();
        return base::Result<eth::Bytes>(GetRelayAnswer(eth::BigInt(1000), hubOwner));
      };
      auto key = eth::PrivateKey::FromBytes(eth::Bytes(32, 7));
      RelayParams params = testing::TestRelayParams({}, "", 70, "");
      params.OwnerAddress = ownerBefore;
      params.StakeAmount = 1000;  // the hub's stake is enough
      auto server = NewRelayServerFromParams(
          params, key.value(), client, std::make_shared<txstore::testing::MemoryStore>(), nullptr);
      ASSERT_TRUE(server.ok()) << server.err.Message();
      utils::testing::LogCapture logs;

      std::atomic<int> staked{0};
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
          auto r = server.value()->IsStaked();
          if (r.ok() && r.value()) ++staked;
        });
      }
      for (auto& t : callers) t.join();

      EXPECT_EQ(staked.load(), kCallers);
      if (ownerBefore == eth::Address()) {
        EXPECT_EQ(testing::RelayServerTestPeer(*server.value()).Owner(), hubOwner);
        EXPECT_THAT(logs.Lines(),
                    ElementsAre("Got staked for the first time, setting owner",
                                "Owner is " + eth::Checksum(hubOwner), "Stake: 1000"));
      } else {
        EXPECT_EQ(testing::RelayServerTestPeer(*server.value()).Owner(), configured);
        EXPECT_TRUE(logs.Lines().empty());
      }
    }
  }
}

}  // namespace
}  // namespace relay
