/*
 * Keeps a directory of encrypted key files and a list of their accounts in memory, sorted by path.
 * Open checks the parameters, settles the absolute directory and scans it; NewAccount encrypts a
 * fresh key, writes it through a hidden temporary file and then adds it to the list; Unlock finds
 * a file, decrypts it and compares the address. The list reflects the last scan plus the accounts
 * created since, while Unlock reads the file itself again on each call.
 */
#include "keystore/key_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "eth/hex.h"
#include "keystore/key_file.h"
#include "keystore/key_file_name.h"
#include "keystore/random.h"

namespace keystore {
namespace fs = std::filesystem;
namespace {

// The text is copied at once, as strerror may reuse its buffer on a later call.
std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Closes a descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now and reports the result.
  int Close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor does not close the number again after it
    // may have been given to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The leading dot also covers the temporary files of WriteKeyFile, so one left behind by a crash
// is not listed.
bool IsSkippedName(std::string_view name) {
  return name.empty() || name.front() == '.' || name.back() == '~';
}

// Creates the directory and its missing parents with permissions 0700 (set
// explicitly, whatever the umask).
base::Error MakeDirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    // The path grows by one part per round: /a/b is tried as /, /a and /a/b. Directories that
    // already exist keep their permissions.
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) {
        return base::Errorf("chmod {}: {}", prefix.string(), ErrnoText(errno));
      }
      continue;
    }
    // Saved because the stat call below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted. If something else holds
    // the name, the error reads "not a directory" rather than "exists".
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Errorf("mkdir {}: {}", prefix.string(), ErrnoText(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would loop forever, so it is reported as an I/O
    // error.
    if (n <= 0) return base::Errorf("write: {}", ErrnoText(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the rename durable; a failure here leaves a complete key file behind,
// so it is not reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the text to a new hidden file beside `final_path`, checks that it
// decrypts to the key's address, syncs it and renames it into place.
base::Error WriteKeyFile(const std::string& dir, const std::string& final_path,
                         std::string_view json, std::string_view passphrase,
                         const eth::Address& address) {
  auto suffix = RandomBytes(8);
  if (!suffix.ok()) return suffix.err;
  // The temporary file must share the target's directory, because rename is atomic only within one
  // file system.
  const std::string tmp_name = fmt::format(".{}.tmp{}", fs::path(final_path).filename().string(),
                                           eth::HexNoPrefix(suffix.value()));
  const std::string tmp = (fs::path(dir) / tmp_name).string();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::Errorf("create {}: {}", tmp, ErrnoText(errno));
  // Callers build the message before the unlink runs, so errno still belongs to the failed step.
  auto fail = [&](base::Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd.get(), 0600) != 0)
    return fail(base::Errorf("chmod {}: {}", tmp, ErrnoText(errno)));
  if (auto err = WriteAll(fd.get(), json)) return fail(base::Errorf("{}: {}", tmp, err));

  // The data is readable through the path before it is synced, so a bad file is caught while it
  // still has its temporary name.
  auto written = ReadKeyFile(tmp);
  if (!written.ok()) return fail(written.err);
  auto check = DecryptKey(written.value(), passphrase);
  if (!check.ok()) return fail(base::Errorf("new key file does not decrypt: {}", check.err));
  if (check.value().ToAddress() != address)
    return fail(base::Error("new key file holds another key"));

  // Synced before the rename; otherwise a crash could leave the final name on an empty or partial
  // file.
  if (::fsync(fd.get()) != 0) return fail(base::Errorf("fsync {}: {}", tmp, ErrnoText(errno)));
  if (fd.Close() != 0) return fail(base::Errorf("close {}: {}", tmp, ErrnoText(errno)));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return fail(base::Errorf("rename {} to {}: {}", tmp, final_path, ErrnoText(errno)));
  }
  SyncDir(dir);
  return {};
}

// Needs accounts to be sorted by path already, as Scan leaves them.
void InsertSorted(std::vector<Account>& accounts, Account account) {
  auto at = std::upper_bound(accounts.begin(), accounts.end(), account,
                             [](const Account& a, const Account& b) { return a.path < b.path; });
  accounts.insert(at, std::move(account));
}

}  // namespace

base::Result<std::string> ReadKeyFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks then use the
  // descriptor, so they apply to the very file that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errorf("stat {}: {}", path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("{} is not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileSize) {
    return base::Errorf("{} is larger than {} bytes", path, kMaxKeyFileSize);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (out.size() > kMaxKeyFileSize) {
      return base::Errorf("{} is larger than {} bytes", path, kMaxKeyFileSize);
    }
  }
  return out;
}

base::Result<KeyStore> KeyStore::Open(std::string_view dir, const ScryptParams& params) {
  // Bad parameters are refused here rather than at the first NewAccount.
  if (auto err = CheckScryptParams(params, KdfLimits{})) return err;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) return base::Errorf("key directory {}: {}", dir, ec.message());
  abs = abs.lexically_normal();
  // "/data/keys/" still ends in a slash after normalizing and becomes "/data/keys"; the root
  // directory has no relative part and stays as it is.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  KeyStore ks;
  ks.dir_ = abs.string();
  ks.params_ = params;
  ks.Scan();
  return ks;
}

void KeyStore::Scan() {
  accounts_.clear();
  std::error_code ec;
  // A missing or unreadable directory sets ec, which skips the loop and leaves the store empty
  // without an error.
  fs::directory_iterator it(dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (IsSkippedName(entry.path().filename().string())) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a symbolic link to a key file is not listed.
    if (!fs::is_regular_file(entry.symlink_status(sec)) || sec) continue;
    auto text = ReadKeyFile(entry.path().string());
    if (!text.ok()) continue;
    auto address = KeyFileAddress(text.value());
    // Unreadable files and files without a usable address are passed over, so one stray file does
    // not block the others.
    if (!address.ok() || address.value().IsZero()) continue;
    accounts_.push_back(Account{address.value(), entry.path().string()});
  }
  std::sort(accounts_.begin(), accounts_.end(),
            [](const Account& a, const Account& b) { return a.path < b.path; });
}

base::Result<Account> KeyStore::NewAccount(std::string_view passphrase) {
  auto key = eth::PrivateKey::Generate();
  if (!key.ok()) return key.err;
  const eth::Address address = key.value().ToAddress();
  auto json = EncryptKey(key.value(), passphrase, params_);
  if (!json.ok()) return json.err;
  // The directory is created only after key generation and encryption succeed, so a failure there
  // leaves nothing on disk.
  if (auto err = MakeDirs(dir_)) return err;
  const std::string name = KeyFileName(std::chrono::system_clock::now(), address);
  Account account{address, (fs::path(dir_) / name).string()};
  if (auto err = WriteKeyFile(dir_, account.path, json.value(), passphrase, address)) return err;
  // Listed only once the file is in place under its final name.
  InsertSorted(accounts_, account);
  return account;
}

base::Result<eth::PrivateKey> KeyStore::Unlock(const Account& account,
                                               std::string_view passphrase) const {
  // A given path is used as it is, even if the list does not hold it. With an empty path the first
  // match in path order wins, which is the oldest among files named by KeyFileName.
  std::string path = account.path;
  if (path.empty()) {
    auto it = std::find_if(accounts_.begin(), accounts_.end(),
                           [&](const Account& a) { return a.address == account.address; });
    if (it == accounts_.end()) return base::Error("no key for given address or file");
    path = it->path;
  }
  auto text = ReadKeyFile(path);
  if (!text.ok()) return text.err;
  auto key = DecryptKey(text.value(), passphrase);
  if (!key.ok()) return key.err;
  // DecryptKey can only compare the key with the address inside the file, which may be absent;
  // this compares it with the account that was asked for.
  if (key.value().ToAddress() != account.address) {
    return base::Errorf("key file {} holds the key of {}, not of {}", path,
                        eth::Checksum(key.value().ToAddress()), eth::Checksum(account.address));
  }
  return key;
}

}  // namespace keystore
