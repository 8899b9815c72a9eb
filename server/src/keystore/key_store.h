#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eth/address.h"
#include "eth/private_key.h"
#include "keystore/kdf.h"

namespace keystore {

/// One key file of a key store.
struct Account {
  eth::Address address;
  std::string path;  ///< absolute path of the key file

  friend bool operator==(const Account&, const Account&) = default;
};

/// Largest file read as a key file (ours are about 500 bytes).
inline constexpr size_t kMaxKeyFileSize = size_t{1} << 20;

/// The whole text of a key file: a regular file of at most kMaxKeyFileSize
/// bytes.
base::Result<std::string> ReadKeyFile(const std::string& path);

/// The key files of one directory. Not safe for concurrent use.
class KeyStore {
 public:
  /// A key store over the directory (made absolute and cleaned), which need
  /// not exist yet; new keys are written with the given scrypt parameters.
  /// The directory is scanned once here: key files are the regular files (not
  /// symbolic links) whose name starts with no "." and ends with no "~", of
  /// at most kMaxKeyFileSize bytes, whose JSON names a non-zero "address".
  /// Files that cannot be read count as no key files.
  static base::Result<KeyStore> Open(std::string_view dir, const ScryptParams& params = {});

  /// The absolute directory path.
  const std::string& Dir() const noexcept { return dir_; }
  /// The key files found by Open plus those made by NewAccount, sorted by path.
  const std::vector<Account>& Accounts() const noexcept { return accounts_; }

  /// Generates a random key and stores it as a new key file encrypted with the
  /// pass phrase: creates the directory (0700) when missing, writes a hidden
  /// temporary file (0600), decrypts it as a check, syncs it to disk and
  /// renames it to "UTC--<time>Z--<address>".
  base::Result<Account> NewAccount(std::string_view passphrase);

  /// Reads and decrypts the account's key file (by path, or, when the path is
  /// empty, the first key file of the address); the key must be that of the
  /// account's address.
  base::Result<eth::PrivateKey> Unlock(const Account& account, std::string_view passphrase) const;

 private:
  friend class base::Result<KeyStore>;
  KeyStore() = default;

  void Scan();

  std::string dir_;
  ScryptParams params_;
  std::vector<Account> accounts_;
};

}  // namespace keystore
