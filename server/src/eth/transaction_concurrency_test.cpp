#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eth/testing/test_bytes.h"
#include "eth/transaction.h"

namespace eth {
namespace {

// The example transaction of EIP-155, signed for chain id 1, and its hash.
constexpr const char* kRaw =
    "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
    "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f76"
    "1aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
constexpr const char* kHash = "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788";

// Copies of one decoded transaction share its kept encoding; threads that
// ask for the hash at the same moment, the first time it is asked, all get
// it whole (the sanitizer build would see a race on the lazily taken hash).
TEST(TransactionConcurrency, FirstHashAskedByManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto decoded = DecodeTransaction(testing::H(kRaw));
    ASSERT_TRUE(decoded.ok()) << decoded.err.Message();
    std::vector<Transaction> copies(kThreads, decoded.value());
    std::vector<std::string> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        seen[i] = copies[i].Hash().Hex();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) ASSERT_EQ(s, kHash) << "round " << round;
  }
}

}  // namespace
}  // namespace eth
