#include "librelay/txstore/leveldb_store/leveldb_store.h"

#include <leveldb/write_batch.h>

#include <filesystem>

namespace txstore {
namespace {

base::Error StatusError(const leveldb::Status& s) {
  return s.ok() ? base::Error() : base::Error(s.ToString());
}

base::Error ClosedError() {
  return base::Error("leveldb: closed");
}

leveldb::Slice AsSlice(eth::BytesView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

eth::BytesView AsBytes(const leveldb::Slice& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::array<uint8_t, 8> NonceKey(uint64_t nonce) {
  std::array<uint8_t, 8> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return key;
}

LevelDbTxStore::LevelDbTxStore(std::unique_ptr<leveldb::DB> db,
                               std::shared_ptr<const base::IClock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

LevelDbTxStore::~LevelDbTxStore() = default;

base::Error LevelDbTxStore::Close() {
  std::unique_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  db_.reset();
  return {};
}

base::Error LevelDbTxStore::saveLocked(const eth::Transaction& tx) {
  TimestampedTransaction entry;
  static_cast<eth::Transaction&>(entry) = tx;
  entry.Timestamp = base::UnixSeconds(clock_->Now());
  auto value = Encode(entry);
  if (!value.ok()) return value.err;
  auto key = NonceKey(tx.nonce);
  return StatusError(db_->Put(leveldb::WriteOptions(), AsSlice(key), AsSlice(value.value())));
}

base::Error LevelDbTxStore::SaveTransaction(const eth::Transaction& tx) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  return saveLocked(tx);
}

base::Error LevelDbTxStore::UpdateTransactionByNonce(const eth::Transaction& tx) {
  {
    std::shared_lock db_lock(db_mu_);
    if (!db_) return ClosedError();
    std::string value;
    auto key = NonceKey(tx.nonce);
    leveldb::Status s = db_->Get(leveldb::ReadOptions(), AsSlice(key), &value);
    if (s.IsNotFound()) return base::Errorf("Could not find transaction with nonce {}", tx.nonce);
    if (!s.ok()) return StatusError(s);
  }
  return SaveTransaction(tx);
}

base::Error LevelDbTxStore::RemoveTransactionsLessThanNonce(uint64_t nonce) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  leveldb::WriteBatch batch;
  {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto entry = DecodeTimestampedTransaction(AsBytes(it->value()));
      if (!entry.ok()) return entry.err;
      if (entry.value().nonce >= nonce) break;
      batch.Delete(it->key());
    }
    if (auto err = StatusError(it->status())) return err;
  }
  return StatusError(db_->Write(leveldb::WriteOptions(), &batch));
}

base::Error LevelDbTxStore::Clear() {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  leveldb::WriteBatch batch;
  {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(it->key());
    if (auto err = StatusError(it->status())) return err;
  }
  return StatusError(db_->Write(leveldb::WriteOptions(), &batch));
}

base::Result<std::vector<TimestampedTransaction>> LevelDbTxStore::ListTransactions() {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  std::vector<TimestampedTransaction> out;
  out.reserve(20);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto entry = DecodeTimestampedTransaction(AsBytes(it->value()));
    if (!entry.ok()) return entry.err;
    out.push_back(std::move(entry.value()));
  }
  if (auto err = StatusError(it->status())) return err;
  return out;
}

base::Result<std::optional<TimestampedTransaction>> LevelDbTxStore::GetFirstTransaction() {
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  it->SeekToFirst();
  if (!it->Valid()) {
    if (auto err = StatusError(it->status())) return err;
    return std::optional<TimestampedTransaction>();
  }
  auto entry = DecodeTimestampedTransaction(AsBytes(it->value()));
  if (!entry.ok()) return entry.err;
  return std::optional<TimestampedTransaction>(std::move(entry.value()));
}

base::Result<std::shared_ptr<LevelDbTxStore>> NewLevelDbTxStore(
    const std::string& path, std::shared_ptr<const base::IClock> clock) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return base::Errorf("mkdir {}: {}", parent.string(), ec.message());
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) return StatusError(s);
  return std::make_shared<LevelDbTxStore>(std::unique_ptr<leveldb::DB>(raw), std::move(clock));
}

}  // namespace txstore
