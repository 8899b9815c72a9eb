/*
 * Turns the environment and a key directory into the relay's private key. The pass phrase is
 * fetched first, and both variables are gone before the key store is opened. The state of the
 * directory then decides whether a key file is created or an existing one is taken. Both ways end
 * in the same read and decryption, so the returned key is always one that the file on disk yields
 * under this pass phrase.
 */
#include "utils/key_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keystore/key_file.h"
#include "keystore/key_store.h"
#include "utils/log.h"
#include "utils/path.h"
#include "utils/secure_wipe.h"

namespace utils {
namespace {

// The parameters of new key files.
constexpr keystore::ScryptParams kScrypt{.n = 4096, .r = 8, .p = 6, .dklen = 32};

// The whole file read straight into one buffer sized up front, so that no
// stream buffer or grown-out string keeps a copy of the pass phrase.
base::Result<std::string> ReadPassphraseFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Errorf("could not read pass phrase file {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  std::string passphrase;
  // Room is reserved before the first append because growing the string would move the text and
  // leave the old block unwiped. The size serves only for this: the loop reads until the end of
  // the file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    passphrase.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      SecureWipe(chunk, sizeof chunk);
      SecureWipe(passphrase);
      return base::Errorf("could not read pass phrase file {}: {}", path, std::strerror(err));
    }
    passphrase.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  SecureWipe(chunk, sizeof chunk);
  if (passphrase.ends_with('\n')) passphrase.pop_back();
  return passphrase;
}

// Zeroes a variable's value where it lives (the process's initial
// environment block is what /proc/<pid>/environ shows, and unsetenv alone
// leaves it there), then removes the variable.
void WipeEnv(const char* name) {
  if (char* value = std::getenv(name)) SecureWipe(value, std::strlen(value));
  ::unsetenv(name);
}

}  // namespace

base::Result<std::string> KeystorePassphrase() {
  const char* file = std::getenv(kPassphraseFileEnv);
  const char* value = std::getenv(kPassphraseEnv);
  // A file variable that is set but empty counts as not set. Once a file is named, a failure to
  // read it is returned and the other variable is not used instead.
  base::Result<std::string> passphrase =
      file && *file ? ReadPassphraseFile(file)
                    : base::Result<std::string>(std::string(value ? value : ""));
  // Must come after the pass phrase is copied, since both pointers above lead into the memory
  // overwritten here. Runs after a failed read too.
  WipeEnv(kPassphraseFileEnv);
  WipeEnv(kPassphraseEnv);
  return passphrase;
}

eth::PrivateKey loadPrivateKey(const std::string& keyDir) {
  auto read = KeystorePassphrase();
  if (!read.ok()) LOG_FATAL(read.err);
  const ScopedWipe wipe(read.value());
  const std::string& passphrase = read.value();

  auto opened = keystore::KeyStore::Open(keyDir, kScrypt);
  if (!opened.ok()) LOG_FATAL(opened.err);
  keystore::KeyStore& ks = opened.value();
  LOG("ks accounts len", ks.Accounts().size());

  std::string keyFile;
  if (IsNotExist(keyDir) || IsEmpty(keyDir)) {
    auto account = ks.NewAccount(passphrase);
    if (!account.ok()) LOG_FATAL(account.err);
    auto unlocked = ks.Unlock(account.value(), passphrase);
    if (!unlocked.ok()) LOG_FATAL(unlocked.err);
    keyFile = account.value().path;
  } else if (ks.Accounts().empty()) {
    LOG_FATAL("no key file found in key directory", ks.Dir());
  } else {
    // The branch above has ruled out an empty list, which front() requires.
    keyFile = ks.Accounts().front().path;
  }

  auto json = keystore::ReadKeyFile(keyFile);
  if (!json.ok()) LOG_FATAL("key json read error:", json.err);
  auto key = keystore::DecryptKey(json.value(), passphrase);
  if (!key.ok()) LOG_FATAL("key decrypt error:", key.err);
  LOG("key extracted. addr:", key.value().ToAddress());
  return key.value();
}

}  // namespace utils
