// Several relays on one hub: three daemons on the development chain, each
// with its own key, work directory and port, staked, funded and registered,
// relay calls at the same time. Each relay's transactions come from its own
// account with consecutive nonces of its own; no two transactions anywhere
// share an account and a nonce, and all are mined.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/ops_e2e.h"

namespace e2e::ops {
namespace {

constexpr int kRelays = 3;
constexpr int kCallsEach = 3;

struct Relayed {
  std::string from;
  std::string nonce;  // quantity, as replied
  std::string hash;
  int64_t receiptStatus = -1;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(SeveralRelays, ThreeDaemonsOnOneHubNeverShareANonce) {
  auto info = testutil::DevchainInfo();
  ASSERT_FALSE(info.err) << info.err.Message();
  const json::object& chain = info.value();
  auto accounts = testutil::NewFundedAccounts(Str(chain, "rpcUrl"), 2 * kRelays);
  ASSERT_FALSE(accounts.err) << accounts.err.Message();

  std::vector<std::unique_ptr<AdminDaemon>> daemons;
  std::vector<std::string> addresses;
  for (int i = 0; i < kRelays; ++i) {
    daemons.push_back(std::make_unique<AdminDaemon>(Str(chain, "rpcUrl"), Str(chain, "hub")));
    addresses.push_back(daemons.back()->Address());
    ASSERT_FALSE(addresses.back().empty()) << daemons.back()->Process().Stderr();
  }
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), size_t{kRelays});
  for (int i = 0; i < kRelays; ++i) {
    Owner({{"op", "stake"},
           {"info", chain},
           {"ownerKey", accounts.value()[i].privateKey},
           {"relay", addresses[i]},
           {"fundWei", "2000000000000000000"}});
  }
  for (int i = 0; i < kRelays; ++i) {
    json::value ready =
        Drive("e2e/routes_driver.js",
              {{"op", "waitReady"}, {"url", daemons[i]->Url()}, {"timeoutMs", 90000}});
    ASSERT_TRUE(ready.is_object() && ready.as_object().contains("Ready"))
        << daemons[i]->Process().Stderr();
  }

  // Each relay serves its own sender's calls one after the other; the
  // three relays at once.
  std::mutex mu;
  std::vector<std::vector<Relayed>> got(kRelays);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRelays; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kCallsEach; ++k) {
        json::value r = Owner({{"op", "relay"},
                               {"info", chain},
                               {"url", daemons[i]->Url()},
                               {"senderKey", accounts.value()[kRelays + i].privateKey}});
        Relayed one;
        if (r.is_object() && r.as_object().contains("receiptStatus")) {
          one.from = Str(r, "from");
          one.nonce = Str(r, "nonce");
          one.hash = Str(r, "hash");
          one.receiptStatus = r.at("receiptStatus").as_int64();
        }
        std::lock_guard lock(mu);
        got[i].push_back(one);
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::pair<std::string, std::string>> accountNonces;
  std::set<std::string> hashes;
  for (int i = 0; i < kRelays; ++i) {
    ASSERT_EQ(got[i].size(), size_t{kCallsEach});
    uint64_t previous = 0;
    for (int k = 0; k < kCallsEach; ++k) {
      const Relayed& r = got[i][k];
      EXPECT_EQ(r.receiptStatus, 1) << daemons[i]->Process().Stderr();
      EXPECT_EQ(Lower(r.from), Lower(addresses[i])) << "relay " << i;
      EXPECT_TRUE(accountNonces.emplace(r.from, r.nonce).second) << r.from << " " << r.nonce;
      EXPECT_TRUE(hashes.insert(r.hash).second) << r.hash;
      // One relay's calls go out with consecutive nonces of its account
      // (after its registration's).
      ASSERT_EQ(r.nonce.rfind("0x", 0), 0u) << "relay " << i << " call " << k;
      uint64_t nonce = std::stoull(r.nonce.substr(2), nullptr, 16);
      if (k > 0) {
        EXPECT_EQ(nonce, previous + 1) << "relay " << i;
      }
      previous = nonce;
    }
  }

  // Each relay's own metrics saw its own calls only.
  for (int i = 0; i < kRelays; ++i) {
    EXPECT_EQ(daemons[i]->Scrape().Value("quenvar_relay_requests_total", {{"outcome", "relayed"}}),
              kCallsEach)
        << "relay " << i;
    EXPECT_TRUE(daemons[i]->Process().Running());
  }
}

}  // namespace
}  // namespace e2e::ops
