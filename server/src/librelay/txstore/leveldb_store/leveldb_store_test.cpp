/*
 * Checks the store against a real LevelDB database in a temporary directory, both through its own
 * methods and by reading and planting raw records behind its back. The fixture opens the store
 * with a clock that moves only when a test sets it, so timestamps can be compared exactly. Raw
 * bytes show what was written, while listings show what a caller gets, and the two differ once a
 * record cannot be decoded. Reopening needs a Close first, since LevelDB locks the directory for
 * as long as the database is open.
 */
#include "librelay/txstore/leveldb_store/leveldb_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

#include "librelay/txstore/leveldb_store/testing/store_test_util.h"
#include "utils/log.h"
#include "utils/testing/log_capture.h"

namespace txstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManualClock;
using testing::SignedTx;
using testing::TempDir;

std::string Hex(const std::string& s) {
  return eth::HexNoPrefix(eth::AsBytes(s));
}

// Each test gets a fresh fixture, and so a database of its own that starts empty.
class LevelDbTxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Also used to reopen: the new database is opened before store_ lets go of the old one, so the
  // old one must already be closed or its lock makes this fail.
  void Open() {
    auto r = NewLevelDbTxStore((dir_ / "db"), clock_);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    store_ = r.value();
  }

  // Each entry gets the clock's current time. A failed assertion leaves only this helper, not the
  // test that called it.
  void Save(const std::vector<uint64_t>& nonces) {
    for (uint64_t n : nonces) ASSERT_FALSE(store_->SaveTransaction(SignedTx(n))) << n;
  }

  // Goes through the listing, so records that do not decode are absent from the result and each
  // call logs one line for every record skipped.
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
    // Reads past the store, so undecodable values and foreign keys are seen as well. The store
    // must be open, as Db() is null after Close.
    std::unique_ptr<leveldb::Iterator> it(store_->Db()->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      out.emplace_back(Hex(it->key().ToString()), Hex(it->value().ToString()));
    }
    return out;
  }

  // Plants any bytes under a proper nonce key, without encoding or timestamp. It bypasses the
  // store's lock, which is fine as long as no other thread uses the store.
  void PutRaw(uint64_t nonce, const eth::Bytes& value) {
    auto key = NonceKey(nonce);
    ASSERT_TRUE(store_->Db()
                    ->Put(leveldb::WriteOptions(),
                          leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                          leveldb::Slice(reinterpret_cast<const char*>(value.data()), value.size()))
                    .ok());
  }

  // Members are destroyed in reverse order, so the fixture's hold on the store ends before the
  // directory object does.
  TempDir dir_;
  // 256 is 0x0100, two different bytes, so a wrong byte order in the stored timestamp would show.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(256);
  std::shared_ptr<LevelDbTxStore> store_;
};

// Nothing to return is a success with an empty result, and pruning or clearing nothing succeeds
// too.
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
  // The value is the timestamp in 8 big-endian bytes, 256 being 0000000000000100, followed
  // directly by the signed RLP.
  EXPECT_EQ(raw[0].second, "0000000000000100" + eth::HexNoPrefix(tx.EncodeRlp()));

  auto first = store_->GetFirstTransaction();
  ASSERT_TRUE(first.ok()) << first.err.Message();
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(static_cast<const eth::Transaction&>(*first.value()), tx);
  EXPECT_EQ(first.value()->Timestamp, 256);
  EXPECT_EQ(first.value()->Hash(), tx.Hash());
}

TEST_F(LevelDbTxStoreTest, EntriesComeOutInNonceOrder) {
  // Saved out of order on purpose. 255 and 256 straddle a byte boundary: with little-endian keys
  // 256 (00 01 ...) would sort before 255 (ff 00 ...).
  Save({256, 3, 255, uint64_t{1} << 40, 0});
  EXPECT_EQ(Nonces(), (std::vector<uint64_t>{0, 3, 255, 256, uint64_t{1} << 40}));
  auto raw = Raw();
  EXPECT_EQ(raw[2].first, "00000000000000ff");
  EXPECT_EQ(raw[3].first, "0000000000000100");
  // The bound is exclusive, so 1 removes nonce 0 alone and 3 becomes the first entry.
  ASSERT_FALSE(store_->RemoveTransactionsLessThanNonce(1));
  auto first = store_->GetFirstTransaction();
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_EQ(first.value()->nonce, 3u);
}

// A listing from a nonce seeks to it: the big-endian keys sort as the
// nonces, also across a byte boundary, and an undecodable entry from there
// on is skipped as in the whole listing.
TEST_F(LevelDbTxStoreTest, ListingFromANonceStartsThere) {
  Save({0, 3, 255, 256, uint64_t{1} << 40});
  // Lies between 256 and 2^40: a listing from 257 seeks to this record first, skips it and still
  // has to reach 2^40.
  PutRaw(300, {0xde, 0xad});
  const struct {
    uint64_t from;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, {0, 3, 255, 256, uint64_t{1} << 40}},
      {3, {3, 255, 256, uint64_t{1} << 40}},
      {4, {255, 256, uint64_t{1} << 40}},
      {256, {256, uint64_t{1} << 40}},
      {257, {uint64_t{1} << 40}},
      {(uint64_t{1} << 40) + 1, {}},
      {~uint64_t{0}, {}},
  };
  // The start need not exist: from 4 the seek lands on 255. Past the last key the result is empty,
  // not an error.
  for (const auto& c : cases) {
    auto list = store_->ListTransactionsFrom(c.from);
    ASSERT_TRUE(list.ok()) << list.err.Message();
    std::vector<uint64_t> got;
    for (const auto& tx : list.value()) got.push_back(tx.nonce);
    EXPECT_EQ(got, c.want) << c.from;
  }
  ASSERT_FALSE(store_->Close());
  EXPECT_EQ(store_->ListTransactionsFrom(0).err.Message(), "leveldb: closed");
}

// The nonce is the whole key, so a second save overwrites the first, and the entry is stamped
// afresh with the time of that save.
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

// The bound itself stays: 5 leaves 5 and 6, while 0 and 3 remove nothing. A bound beyond the last
// nonce empties the store.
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

// An update never inserts. With 6 and 8 present, 7 must still be reported as missing, so a
// neighbouring key is not taken for a match.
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
  // Only the updated entry takes the new time; nonce 6 keeps the 256 of its own save.
  EXPECT_EQ(list[0].Timestamp, 256);
  EXPECT_EQ(list[1].gasPrice, 5000);
  EXPECT_EQ(list[1].Timestamp, 1000);
}

TEST_F(LevelDbTxStoreTest, ClearDeletesEverything) {
  Save({1, 2, 300});
  ASSERT_FALSE(store_->Clear());
  EXPECT_TRUE(Raw().empty());
  // The database stays open after a clear and takes new entries.
  Save({4});
  EXPECT_EQ(Nonces(), std::vector<uint64_t>{4});
}

TEST_F(LevelDbTxStoreTest, UndecodableEntriesAreLoggedAndSkippedNeverLost) {
  eth::Bytes good = Encode(TimestampedTransaction{SignedTx(1), 9}).value();
  eth::Bytes trailing = good;
  // One byte beyond a complete record: a value must be used up exactly, or it counts as
  // undecodable.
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
  utils::testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store_->Clear());
    // Bad entries first (2), in the middle (5) and last (9).
    Save({3, 4, 6, 7});
    PutRaw(2, c.value);
    PutRaw(5, c.value);
    PutRaw(9, c.value);
    (void)log.Take();  // only the lines of the reads below count

    auto list = store_->ListTransactions();
    ASSERT_TRUE(list.ok()) << list.err.Message();
    // Nonces() lists a second time, so nonces 2, 5 and 9 are logged twice, which makes the six
    // lines below.
    EXPECT_EQ(Nonces(), (std::vector<uint64_t>{3, 4, 6, 7}));
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 6u);  // three per listing
    const uint64_t bad[] = {2, 5, 9};
    // The first three lines belong to the first listing and come in key order.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_THAT(lines[i], HasSubstr("skipping the entry of nonce " + std::to_string(bad[i]) +
                                      " that cannot be decoded: "));
    }

    // The first entry does not decode: the first one that does is given, so
    // maintenance goes on.
    auto first = store_->GetFirstTransaction();
    ASSERT_TRUE(first.ok()) << first.err.Message();
    ASSERT_TRUE(first.value().has_value());
    EXPECT_EQ(first.value()->nonce, 3u);
    // The search stops at nonce 3, so the bad records 5 and 9 are not reached and not logged.
    EXPECT_THAT(log.Take(), ElementsAre(HasSubstr("entry of nonce 2 that cannot be decoded")));

    // Pruning reads only keys: it passes the bad entries and takes those
    // below the bound, bad or not, and nothing else.
    ASSERT_FALSE(store_->RemoveTransactionsLessThanNonce(6));
    EXPECT_TRUE(log.Take().empty());
    auto raw = Raw();
    // Nonces 2 to 5 are gone, the bad 2 and 5 among them. The bad 9 is above the bound and keeps
    // its exact bytes.
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0].first, "0000000000000006");
    EXPECT_EQ(raw[1].first, "0000000000000007");
    EXPECT_EQ(raw[2], std::make_pair(std::string("0000000000000009"),
                                     eth::HexNoPrefix(eth::BytesView(c.value))));
    ASSERT_FALSE(store_->RemoveTransactionsLessThanNonce(UINT64_MAX));
    EXPECT_TRUE(Raw().empty());
  }

  // Only entries that are all bad: none, no error.
  PutRaw(4, {1, 2});
  auto first = store_->GetFirstTransaction();
  ASSERT_TRUE(first.ok()) << first.err.Message();
  EXPECT_FALSE(first.value().has_value());
}

TEST_F(LevelDbTxStoreTest, KeysThatAreNoNonceAreLeftAlone) {
  Save({1, 2});
  // The key contains NUL bytes, so its length is given explicitly. It sorts after nonces 1 and 2,
  // because its third byte is 01 where theirs is 00.
  ASSERT_TRUE(store_->Db()
                  ->Put(leveldb::WriteOptions(), leveldb::Slice("\x00\x00\x01", 3), "foreign")
                  .ok());
  utils::testing::LogCapture log;
  EXPECT_EQ(Nonces(), (std::vector<uint64_t>{1, 2}));
  EXPECT_THAT(log.Take(),
              ElementsAre("pending transaction store: skipping key 0x000001 that is not an 8-byte "
                          "nonce"));
  // Even the largest bound takes only the 8-byte keys; the foreign one is passed over, not
  // deleted.
  ASSERT_FALSE(store_->RemoveTransactionsLessThanNonce(UINT64_MAX));
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].first, "000001");
}

TEST_F(LevelDbTxStoreTest, ReplaceAndRestorePutTheEntryBackByteForByte) {
  // No entry before: restoring deletes the new one.
  auto prior = store_->ReplaceTransaction(SignedTx(4));
  ASSERT_TRUE(prior.ok()) << prior.err.Message();
  // An absent value records that the nonce had no entry, which is what tells RestoreEntry to
  // delete instead of write.
  EXPECT_EQ(prior.value(), (PriorEntry{4, std::nullopt}));
  EXPECT_EQ(Nonces(), std::vector<uint64_t>{4});
  ASSERT_FALSE(store_->RestoreEntry(prior.value()));
  EXPECT_TRUE(Raw().empty());

  // An entry before, with an older timestamp and another gas price: it comes
  // back with both; the neighbours are untouched.
  Save({3, 4, 5});
  // Index 1 is nonce 4 here and in the listing below, since the entries are 3, 4 and 5.
  auto before = Raw();
  clock_->Set(9000);
  prior = store_->ReplaceTransaction(SignedTx(4, 777));
  ASSERT_TRUE(prior.ok()) << prior.err.Message();
  ASSERT_TRUE(prior.value().value.has_value());
  EXPECT_EQ(eth::HexNoPrefix(*prior.value().value), before[1].second);
  auto replaced = store_->ListTransactions().value();
  EXPECT_EQ(replaced[1].gasPrice, 777);
  EXPECT_EQ(replaced[1].Timestamp, 9000);
  // Restoring writes the saved bytes as they are and does not ask the clock, so the entry returns
  // with timestamp 256 although the clock now says 9000.
  ASSERT_FALSE(store_->RestoreEntry(prior.value()));
  EXPECT_EQ(Raw(), before);

  // An undecodable entry comes back as it was too.
  PutRaw(4, {0xde, 0xad});
  before = Raw();
  // The old value is copied without being decoded, so a damaged record is no obstacle to replacing
  // it or to putting it back.
  prior = store_->ReplaceTransaction(SignedTx(4));
  ASSERT_TRUE(prior.ok()) << prior.err.Message();
  ASSERT_FALSE(store_->RestoreEntry(prior.value()));
  EXPECT_EQ(Raw(), before);
}

TEST_F(LevelDbTxStoreTest, ReopenKeepsEntriesAndTimestamps) {
  ASSERT_FALSE(store_->SaveTransaction(SignedTx(10)));
  clock_->Set(1797951845);
  ASSERT_FALSE(store_->SaveTransaction(SignedTx(11)));
  auto before = store_->ListTransactions().value();
  // Close also gives up LevelDB's lock on the directory, without which the Open below would fail.
  ASSERT_FALSE(store_->Close());

  // A closed store refuses every operation.
  EXPECT_EQ(store_->SaveTransaction(SignedTx(12)).Message(), "leveldb: closed");
  EXPECT_EQ(store_->GetFirstTransaction().err.Message(), "leveldb: closed");
  EXPECT_EQ(store_->ListTransactions().err.Message(), "leveldb: closed");
  EXPECT_EQ(store_->UpdateTransactionByNonce(SignedTx(10)).Message(), "leveldb: closed");
  EXPECT_EQ(store_->RemoveTransactionsLessThanNonce(1).Message(), "leveldb: closed");
  EXPECT_EQ(store_->Clear().Message(), "leveldb: closed");
  EXPECT_EQ(store_->ReplaceTransaction(SignedTx(10)).err.Message(), "leveldb: closed");
  EXPECT_EQ(store_->RestoreEntry(PriorEntry{10, std::nullopt}).Message(), "leveldb: closed");
  // A second Close is an error as well, not a silent success.
  EXPECT_EQ(store_->Close().Message(), "leveldb: closed");
  EXPECT_EQ(store_->Db(), nullptr);

  // The clock is set back so that timestamps made up at the reopening would differ from the stored
  // ones.
  clock_->Set(5);
  Open();
  auto after = store_->ListTransactions();
  ASSERT_TRUE(after.ok()) << after.err.Message();
  EXPECT_EQ(after.value(), before);
  ASSERT_EQ(after.value().size(), 2u);
  EXPECT_EQ(after.value()[0].Timestamp, 256);
  EXPECT_EQ(after.value()[1].Timestamp, 1797951845);
}

// Runs a helper program that tries to open the directory and returns what it prints on standard
// output. It has to be another process, because the lock is meant to keep other processes out. The
// single quotes keep a path with blanks in one piece.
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
  // The fixture still holds the database open at this point, so the probe must be turned away with
  // LevelDB's own text.
  std::string out = Probe((dir_ / "db"));
  EXPECT_THAT(out, HasSubstr("error: IO error: lock " + (dir_ / "db") + "/LOCK"));
  EXPECT_THAT(out, HasSubstr("Resource temporarily unavailable"));
  ASSERT_FALSE(store_->Close());
  // The same probe succeeds once the store is closed, which shows that the lock caused the refusal
  // and that Close releases it.
  EXPECT_EQ(Probe((dir_ / "db")), "opened\n");
}

TEST(NewLevelDbTxStore, CreatesMissingDirectoriesAndUsesTheSystemClock) {
  TempDir dir;
  // Several levels of the path are missing, so the parents have to be made before LevelDB opens
  // its own directory.
  std::string path = (dir / "work/build/server/db");
  auto r = NewLevelDbTxStore(path, nullptr);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // The null clock stands for the system clock, which cannot be set here. The timestamp is
  // therefore bracketed by readings in whole seconds before and after the save, equality allowed.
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
  // The path exists but is a plain file, so no directory is made and the failure comes from
  // LevelDB's open.
  std::ofstream((dir / "file")) << "not a database";
  auto r = NewLevelDbTxStore((dir / "file"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err.Message(), HasSubstr("IO error"));

  // A directory with files but no database is refused, not overwritten.
  std::ofstream((dir / "other")) << "x";
  auto garbage = (dir / "garbage");
  std::filesystem::create_directory(garbage);
  // CURRENT is how LevelDB recognises an existing database. It names a manifest that is not there,
  // so the open fails although creating missing databases is allowed.
  std::ofstream(garbage + "/CURRENT") << "MANIFEST-000009\n";
  auto g = NewLevelDbTxStore(garbage, nullptr);
  ASSERT_FALSE(g.ok());
  // Only the presence of a message is checked, not LevelDB's wording.
  EXPECT_FALSE(g.err.Message().empty());
}

}  // namespace
}  // namespace txstore
