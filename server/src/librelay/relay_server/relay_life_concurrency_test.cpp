// The status and maintenance operations from several threads at once, as
// the scheduled tasks and the request threads call them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_chain.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/relay_server/testing/stepping_clock.h"
#include "librelay/txstore/testing/memory_store.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::ElementsAre;

const eth::Address kOwner =
    eth::Address::FromHex("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value();

std::string Word(const eth::BigInt& v) {
  std::string digits = eth::HexNoPrefix(eth::ToBigEndian(v));
  return std::string(64 - digits.size(), '0') + digits;
}

// Three tasks ask IsStaked at once while another reads the owner: the owner
// is adopted once, with its three lines once, and every reader sees the zero
// address or the owner, nothing else.
TEST(RelayLifeConcurrency, OwnerIsAdoptedOnceUnderConcurrentIsStaked) {
  for (int round = 0; round < 5; ++round) {
    testing::FakeNode node;
    testing::FakeChain chain(node);
    node.SetView("getRelay",
                 "0x" + Word(1) + Word(0) + Word(0) + Word(eth::FromBigEndian(kOwner)) + Word(1));
    auto clock = std::make_shared<testing::SteppingClock>();
    testing::ServerOptions o;
    o.stake = 1;  // StakeAmount: the hub's one wei is enough
    auto server = testing::NewServerFor(node.Url(),
                                        std::make_shared<txstore::testing::MemoryStore>(clock), o);
    utils::testing::LogCapture logs;

    std::atomic<bool> stop{false};
    std::vector<eth::Address> seen;
    std::thread reader([&] {
      while (!stop) seen.push_back(testing::RelayServerTestPeer(*server).Owner());
    });
    std::vector<std::thread> askers;
    std::atomic<int> staked{0};
    for (int i = 0; i < 6; ++i) {
      askers.emplace_back([&] {
        auto r = server->IsStaked();
        if (r.ok() && r.value()) ++staked;
      });
    }
    for (auto& t : askers) t.join();
    stop = true;
    reader.join();

    EXPECT_EQ(staked.load(), 6);
    EXPECT_EQ(testing::RelayServerTestPeer(*server).Owner(), kOwner);
    EXPECT_THAT(logs.Lines(), ElementsAre("Got staked for the first time, setting owner",
                                          "Owner is " + eth::Checksum(kOwner), "Stake: 1"));
    for (const auto& a : seen) EXPECT_TRUE(a == eth::Address() || a == kOwner);
  }
}

// Maintenance passes while request threads send new transactions: the new
// entries (above the one under treatment) all stay, and the old entry is
// replaced by its re-sent version.
TEST(RelayLifeConcurrency, MaintenancePassesBesideNewSends) {
  testing::SetNonceCounter(0);
  testing::FakeNode node;
  testing::FakeChain chain(node);
  chain.SetLatest(1000);
  chain.SetNonceAt(988, 6);
  chain.SetLatestNonce(6);
  chain.SetPendingNonce(7);
  auto clock = std::make_shared<testing::SteppingClock>();
  auto store = std::make_shared<txstore::testing::MemoryStore>(clock);
  eth::Transaction old;
  old.nonce = 6;
  old.gasPrice = 1000;
  old.gas = 21000;
  old.to = kOwner;
  store->Put(old, base::UnixSeconds(clock->Now()) - 1000);
  testing::ServerOptions o;
  o.clock = clock;
  auto server = testing::NewServerFor(node.Url(), store, o);
  utils::testing::LogCapture logs;  // keeps the output quiet

  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto sent = testing::RelayServerTestPeer(*server).SendPlainTransaction("send", kOwner, 1,
                                                                               21000, 1000, {});
        EXPECT_FALSE(sent.err) << sent.err.Message();
      }
    });
  }
  std::thread maintenance([&] {
    for (int k = 0; k < 5; ++k) {
      auto pass = server->UpdateUnconfirmedTransactions();
      EXPECT_FALSE(pass.err) << pass.err.Message();
      clock->Advance(std::chrono::seconds(300));
    }
  });
  for (auto& t : senders) t.join();
  maintenance.join();

  auto entries = store->Entries();
  ASSERT_EQ(entries.size(), 21u);  // nonce 6 and the twenty new ones
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].nonce, 6 + i);
  EXPECT_GT(entries[0].gasPrice, old.gasPrice);
}

}  // namespace
}  // namespace relay
