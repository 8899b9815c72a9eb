#include "librelay/txstore/leveldb_store/leveldb_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "librelay/txstore/leveldb_store/store_test_util.h"

namespace txstore {
namespace {

using ::testing::HasSubstr;
using testing::ManualClock;
using testing::SignedTx;
using testing::TempDir;

std::string Hex(const std::string& s) {
  return eth::HexNoPrefix(eth::AsBytes(s));
}

class LevelDbTxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto r = NewLevelDbTxStore((dir_ / "db"), clock_);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    store_ = r.value();
  }

  void Save(const std::vector<uint64_t>& nonces) {
    for (uint64_t n : nonces) ASSERT_FALSE(store_->SaveTransaction(SignedTx(n))) << n;
  }

  std::vector<uint64_t> Nonces() {
    auto list = store_->ListTransactions();
    EXPECT_TRUE(list.ok()) << list.err.Message();
    std::vector<uint64_t> out;
    for (const auto& tx : list.value()) out.push_back(tx.nonce);
    return out;
  }

  // Every key and value in the database, as hexadecimal, in key order.
  std::vector<std::pair<std::string, std::string>> Raw() {
    std::vector<std::pair<std::string, std::string>> out;
    std::unique_ptr<leveldb::Iterator> it(store_->Db()->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      out.emplace_back(Hex(it->key().ToString()), Hex(it->value().ToString()));
    }
    return out;
  }

  void PutRaw(uint64_t nonce, const eth::Bytes& value) {
    auto key = NonceKey(nonce);
    ASSERT_TRUE(store_->Db()
                    ->Put(leveldb::WriteOptions(),
                          leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                          leveldb::Slice(reinterpret_cast<const char*>(value.data()), value.size()))
                    .ok());
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(256);
  std::shared_ptr<LevelDbTxStore> store_;
};

TEST_F(LevelDbTxStoreTest, EmptyStore) {
  auto first = store_->GetFirstTransaction();
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(first.value().has_value());
  auto list = store_->ListTransactions();
  EXPECT_FALSE(list.err);
  EXPECT_TRUE(list.value().empty());
  EXPECT_FALSE(store_->RemoveTransactionsLessThanNonce(10));
  EXPECT_FALSE(store_->Clear());
  EXPECT_TRUE(Raw().empty());
}

TEST_F(LevelDbTxStoreTest, ExactKeyAndValueBytes) {
  eth::Transaction tx = SignedTx(1);
  ASSERT_FALSE(store_->SaveTransaction(tx));
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].first, "0000000000000001");
  EXPECT_EQ(raw[0].second, "0000000000000100" + eth::HexNoPrefix(tx.EncodeRlp()));

  auto first = store_->GetFirstTransaction();
  ASSERT_TRUE(first.ok()) << first.err.Message();
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(static_cast<const eth::Transaction&>(*first.value()), tx);
  EXPECT_EQ(first.value()->Timestamp, 256);
  EXPECT_EQ(first.value()->Hash(), tx.Hash());
}

TEST_F(LevelDbTxStoreTest, EntriesComeOutInNonceOrder) {
  Save({256, 3, 255, uint64_t{1} << 40, 0});
  EXPECT_EQ(Nonces(), (std::vector<uint64_t>{0, 3, 255, 256, uint64_t{1} << 40}));
  auto raw = Raw();
  EXPECT_EQ(raw[2].first, "00000000000000ff");
  EXPECT_EQ(raw[3].first, "0000000000000100");
  ASSERT_FALSE(store_->RemoveTransactionsLessThanNonce(1));
  auto first = store_->GetFirstTransaction();
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_EQ(first.value()->nonce, 3u);
}

TEST_F(LevelDbTxStoreTest, SameNonceKeepsTheLaterWithTheLaterTimestamp) {
  ASSERT_FALSE(store_->SaveTransaction(SignedTx(5, 1000)));
  clock_->Set(300);
  ASSERT_FALSE(store_->SaveTransaction(SignedTx(5, 1200)));
  auto list = store_->ListTransactions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0].gasPrice, 1200);
  EXPECT_EQ(list.value()[0].Timestamp, 300);
  EXPECT_EQ(list.value()[0].Hash(), SignedTx(5, 1200).Hash());
}

TEST_F(LevelDbTxStoreTest, RemoveTransactionsLessThanNonce) {
  struct Case {
    uint64_t below;
    std::vector<uint64_t> left;
  } cases[] = {
      {5, {5, 6}}, {0, {3, 4, 5, 6}}, {3, {3, 4, 5, 6}}, {4, {4, 5, 6}}, {7, {}}, {UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(store_->Clear());
    Save({3, 4, 5, 6});
    EXPECT_FALSE(store_->RemoveTransactionsLessThanNonce(c.below));
    EXPECT_EQ(Nonces(), c.left) << c.below;
  }
}

TEST_F(LevelDbTxStoreTest, UpdateTransactionByNonce) {
  base::Error err = store_->UpdateTransactionByNonce(SignedTx(7));
  EXPECT_EQ(err.Message(), "Could not find transaction with nonce 7");
  EXPECT_TRUE(Raw().empty());

  Save({6, 8});
  EXPECT_EQ(store_->UpdateTransactionByNonce(SignedTx(7)).Message(),
            "Could not find transaction with nonce 7");
  EXPECT_EQ(Nonces(), (std::vector<uint64_t>{6, 8}));

  clock_->Set(1000);
  ASSERT_FALSE(store_->UpdateTransactionByNonce(SignedTx(8, 5000)));
  auto list = store_->ListTransactions().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Timestamp, 256);
  EXPECT_EQ(list[1].gasPrice, 5000);
  EXPECT_EQ(list[1].Timestamp, 1000);
}

TEST_F(LevelDbTxStoreTest, ClearDeletesEverything) {
  Save({1, 2, 300});
  ASSERT_FALSE(store_->Clear());
  EXPECT_TRUE(Raw().empty());
  Save({4});
  EXPECT_EQ(Nonces(), std::vector<uint64_t>{4});
}

TEST_F(LevelDbTxStoreTest, UndecodableValuesAreErrorsAndDeleteNothing) {
  eth::Bytes good = Encode(TimestampedTransaction{SignedTx(1), 9}).value();
  eth::Bytes trailing = good;
  trailing.push_back(0xc0);
  struct Case {
    const char* name;
    eth::Bytes value;
  } cases[] = {
      {"short value", {0, 0, 1}},
      {"empty value", {}},
      {"trailing bytes", trailing},
      {"timestamp only", eth::Bytes(8, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store_->Clear());
    // The bad value is the first entry.
    PutRaw(1, c.value);
    Save({2, 3});
    EXPECT_TRUE(store_->GetFirstTransaction().err);
    auto list = store_->ListTransactions();
    EXPECT_TRUE(list.err);
    EXPECT_TRUE(list.value().empty());
    EXPECT_TRUE(store_->RemoveTransactionsLessThanNonce(10));
    EXPECT_EQ(Raw().size(), 3u);

    // The bad value is the last entry.
    ASSERT_FALSE(store_->Clear());
    Save({2, 3});
    PutRaw(9, c.value);
    auto first = store_->GetFirstTransaction();
    ASSERT_TRUE(first.ok()) << first.err.Message();
    EXPECT_EQ(first.value()->nonce, 2u);
    // The deletion reaches the bad entry only after deciding on 2 and 3:
    // nothing of it is written.
    EXPECT_TRUE(store_->RemoveTransactionsLessThanNonce(10));
    EXPECT_EQ(Raw().size(), 3u);
    // A removal that stops before the bad entry never decodes it.
    EXPECT_FALSE(store_->RemoveTransactionsLessThanNonce(3));
    EXPECT_EQ(Raw().size(), 2u);
    EXPECT_FALSE(store_->Clear());  // Clear does not decode
    EXPECT_TRUE(Raw().empty());
  }
}

TEST_F(LevelDbTxStoreTest, ReopenKeepsEntriesAndTimestamps) {
  ASSERT_FALSE(store_->SaveTransaction(SignedTx(10)));
  clock_->Set(1797951845);
  ASSERT_FALSE(store_->SaveTransaction(SignedTx(11)));
  auto before = store_->ListTransactions().value();
  ASSERT_FALSE(store_->Close());

  // A closed store refuses every operation.
  EXPECT_EQ(store_->SaveTransaction(SignedTx(12)).Message(), "leveldb: closed");
  EXPECT_EQ(store_->GetFirstTransaction().err.Message(), "leveldb: closed");
  EXPECT_EQ(store_->ListTransactions().err.Message(), "leveldb: closed");
  EXPECT_EQ(store_->UpdateTransactionByNonce(SignedTx(10)).Message(), "leveldb: closed");
  EXPECT_EQ(store_->RemoveTransactionsLessThanNonce(1).Message(), "leveldb: closed");
  EXPECT_EQ(store_->Clear().Message(), "leveldb: closed");
  EXPECT_EQ(store_->Close().Message(), "leveldb: closed");
  EXPECT_EQ(store_->Db(), nullptr);

  clock_->Set(5);
  Open();
  auto after = store_->ListTransactions();
  ASSERT_TRUE(after.ok()) << after.err.Message();
  EXPECT_EQ(after.value(), before);
  ASSERT_EQ(after.value().size(), 2u);
  EXPECT_EQ(after.value()[0].Timestamp, 256);
  EXPECT_EQ(after.value()[1].Timestamp, 1797951845);
}

std::string Probe(const std::string& dir) {
  std::string cmd = std::string("'") + QUENVAR_TXSTORE_LOCK_PROBE + "' '" + dir + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST_F(LevelDbTxStoreTest, SecondProcessCannotOpenTheSameDirectory) {
  std::string out = Probe((dir_ / "db"));
  EXPECT_THAT(out, HasSubstr("error: IO error: lock " + (dir_ / "db") + "/LOCK"));
  EXPECT_THAT(out, HasSubstr("Resource temporarily unavailable"));
  ASSERT_FALSE(store_->Close());
  EXPECT_EQ(Probe((dir_ / "db")), "opened\n");
}

TEST(NewLevelDbTxStore, CreatesMissingDirectoriesAndUsesTheSystemClock) {
  TempDir dir;
  std::string path = (dir / "work/build/server/db");
  auto r = NewLevelDbTxStore(path, nullptr);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  int64_t before = base::UnixSeconds(std::chrono::system_clock::now());
  ASSERT_FALSE(r.value()->SaveTransaction(SignedTx(1)));
  int64_t after = base::UnixSeconds(std::chrono::system_clock::now());
  auto first = r.value()->GetFirstTransaction();
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_GE(first.value()->Timestamp, before);
  EXPECT_LE(first.value()->Timestamp, after);
}

TEST(NewLevelDbTxStore, ReturnsLevelDbErrors) {
  TempDir dir;
  std::ofstream((dir / "file")) << "not a database";
  auto r = NewLevelDbTxStore((dir / "file"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.value(), nullptr);
  EXPECT_THAT(r.err.Message(), HasSubstr("IO error"));

  // A directory with files but no database is refused, not overwritten.
  std::ofstream((dir / "other")) << "x";
  auto garbage = (dir / "garbage");
  std::filesystem::create_directory(garbage);
  std::ofstream(garbage + "/CURRENT") << "MANIFEST-000009\n";
  auto g = NewLevelDbTxStore(garbage, nullptr);
  ASSERT_FALSE(g.ok());
  EXPECT_FALSE(g.err.Message().empty());
}

}  // namespace
}  // namespace txstore
