#include "librelay/txstore/leveldb_store/leveldb_store.h"

#include <leveldb/write_batch.h>

#include <filesystem>

#include "eth/hex.h"
#include "utils/log.h"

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

// The nonce of an 8-byte key; none for a key of another length, which this
// store never writes.
std::optional<uint64_t> NonceOfKey(const leveldb::Slice& key) {
  if (key.size() != 8) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(key[i]);
  return n;
}

void LogForeignKey(const leveldb::Slice& key) {
  LOG("pending transaction store: skipping key", eth::Hex(AsBytes(key)),
      "that is not an 8-byte nonce");
}

// The entry at the iterator, decoded; an entry that does not decode is logged
// with its nonce and yields none, so that callers skip it.
std::optional<TimestampedTransaction> DecodeOrSkip(const leveldb::Iterator& it) {
  auto nonce = NonceOfKey(it.key());
  if (!nonce) {
    LogForeignKey(it.key());
    return std::nullopt;
  }
  auto entry = DecodeTimestampedTransaction(AsBytes(it.value()));
  if (!entry.ok()) {
    LOG("pending transaction store: skipping the entry of nonce", *nonce,
        "that cannot be decoded:", entry.err);
    return std::nullopt;
  }
  return std::move(entry.value());
}

}  // namespace

std::array<uint8_t, 8> NonceKey(uint64_t nonce) {
  std::array<uint8_t, 8> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return key;
}

LevelDbTxStore::LevelDbTxStore(std::unique_ptr<leveldb::DB> db,
                               std::shared_ptr<const base::IClock> clock, bool syncWrites)
    : db_(std::move(db)),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      syncWrites_(syncWrites) {}

leveldb::WriteOptions LevelDbTxStore::writeOptions() const {
  leveldb::WriteOptions o;
  o.sync = syncWrites_;
  return o;
}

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
  return StatusError(db_->Put(writeOptions(), AsSlice(key), AsSlice(value.value())));
}

base::Error LevelDbTxStore::SaveTransaction(const eth::Transaction& tx) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  return saveLocked(tx);
}

base::Error LevelDbTxStore::UpdateTransactionByNonce(const eth::Transaction& tx) {
  // The check and the write are one step: a removal cannot come in between
  // and be undone by the write.
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  std::string value;
  auto key = NonceKey(tx.nonce);
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), AsSlice(key), &value);
  if (s.IsNotFound()) return base::Errorf("Could not find transaction with nonce {}", tx.nonce);
  if (!s.ok()) return StatusError(s);
  return saveLocked(tx);
}

base::Result<PriorEntry> LevelDbTxStore::ReplaceTransaction(const eth::Transaction& tx) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  PriorEntry prior;
  prior.nonce = tx.nonce;
  std::string value;
  auto key = NonceKey(tx.nonce);
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), AsSlice(key), &value);
  if (s.ok()) {
    auto bytes = AsBytes(value);
    prior.value = eth::Bytes(bytes.begin(), bytes.end());
  } else if (!s.IsNotFound()) {
    return StatusError(s);
  }
  if (auto err = saveLocked(tx)) return err;
  return prior;
}

base::Error LevelDbTxStore::RestoreEntry(const PriorEntry& prior) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  auto key = NonceKey(prior.nonce);
  if (prior.value) {
    return StatusError(db_->Put(writeOptions(), AsSlice(key), AsSlice(*prior.value)));
  }
  return StatusError(db_->Delete(writeOptions(), AsSlice(key)));
}

base::Error LevelDbTxStore::RemoveTransactionsLessThanNonce(uint64_t nonce) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  // The nonce is the key: nothing is decoded, so an entry that does not
  // decode cannot stop the pruning.
  leveldb::WriteBatch batch;
  size_t deletions = 0;
  {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto entryNonce = NonceOfKey(it->key());
      if (!entryNonce) {
        LogForeignKey(it->key());
        continue;
      }
      if (*entryNonce >= nonce) break;
      batch.Delete(it->key());
      ++deletions;
    }
    if (auto err = StatusError(it->status())) return err;
  }
  if (deletions == 0) return {};  // every maintenance pass calls this; spare the sync
  return StatusError(db_->Write(writeOptions(), &batch));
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
  return StatusError(db_->Write(writeOptions(), &batch));
}

base::Result<std::vector<TimestampedTransaction>> LevelDbTxStore::ListTransactions() {
  return list(std::nullopt);
}

base::Result<std::vector<TimestampedTransaction>> LevelDbTxStore::ListTransactionsFrom(
    uint64_t nonce) {
  return list(nonce);
}

base::Result<std::vector<TimestampedTransaction>> LevelDbTxStore::list(
    std::optional<uint64_t> from) {
  std::lock_guard lock(mutex_);
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  std::vector<TimestampedTransaction> out;
  out.reserve(20);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  if (from) {
    // Keys are big-endian nonces, so their order is the nonces' order.
    const auto key = NonceKey(*from);
    it->Seek(leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()));
  } else {
    it->SeekToFirst();
  }
  for (; it->Valid(); it->Next()) {
    if (auto entry = DecodeOrSkip(*it)) out.push_back(std::move(*entry));
  }
  if (auto err = StatusError(it->status())) return err;
  return out;
}

base::Result<std::optional<TimestampedTransaction>> LevelDbTxStore::GetFirstTransaction() {
  std::shared_lock db_lock(db_mu_);
  if (!db_) return ClosedError();
  // An entry that does not decode is skipped (and logged), so that one bad
  // record cannot block maintenance for good; it stays until pruned.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (auto entry = DecodeOrSkip(*it))
      return std::optional<TimestampedTransaction>(std::move(entry));
  }
  if (auto err = StatusError(it->status())) return err;
  return std::optional<TimestampedTransaction>();
}

base::Result<std::shared_ptr<LevelDbTxStore>> NewLevelDbTxStore(
    const std::string& path, std::shared_ptr<const base::IClock> clock) {
  return NewLevelDbTxStore(path, std::move(clock), true);
}

base::Result<std::shared_ptr<LevelDbTxStore>> NewLevelDbTxStore(
    const std::string& path, std::shared_ptr<const base::IClock> clock, bool syncWrites) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  bool made = false;
  if (!parent.empty()) made = fs::create_directories(parent, ec);
  if (ec) return base::Errorf("mkdir {}: {}", parent.string(), ec.message());
  if (made) fs::permissions(parent, fs::perms::owner_all, ec);  // a new work directory: 0700
  // The store is the operator's alone, whatever the umask: its directory
  // 0700 and the files LevelDB made at the open 0600 (a store of an older
  // version included). Files it makes later follow the process's umask,
  // which the daemon sets to 077.
  if (!fs::exists(path, ec) && !fs::create_directory(path, ec) && ec) {
    return base::Errorf("mkdir {}: {}", path, ec.message());
  }
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) return StatusError(s);
  fs::permissions(path, fs::perms::owner_all, ec);
  for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) {
    std::error_code fileEc;
    if (e.is_regular_file(fileEc)) {
      fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, fileEc);
    }
  }
  return std::make_shared<LevelDbTxStore>(std::unique_ptr<leveldb::DB>(raw), std::move(clock),
                                          syncWrites);
}

}  // namespace txstore
