#include "utils/key_loader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "keystore/key_file.h"
#include "keystore/key_store.h"
#include "utils/log.h"
#include "utils/path.h"

namespace utils {
namespace {

// The parameters of new key files.
constexpr keystore::ScryptParams kScrypt{.n = 4096, .r = 8, .p = 6, .dklen = 32};

base::Result<std::string> ReadPassphraseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Errorf("could not read pass phrase file {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Errorf("could not read pass phrase file {}", path);
  std::string passphrase = std::move(text).str();
  if (passphrase.ends_with('\n')) passphrase.pop_back();
  return passphrase;
}

}  // namespace

base::Result<std::string> KeystorePassphrase() {
  if (const char* file = std::getenv(kPassphraseFileEnv); file && *file) {
    return ReadPassphraseFile(file);
  }
  const char* passphrase = std::getenv(kPassphraseEnv);
  return std::string(passphrase ? passphrase : "");
}

eth::PrivateKey loadPrivateKey(const std::string& keyDir) {
  auto passphrase = KeystorePassphrase();
  if (!passphrase.ok()) LOG_FATAL(passphrase.err);

  auto opened = keystore::KeyStore::Open(keyDir, kScrypt);
  if (!opened.ok()) LOG_FATAL(opened.err);
  keystore::KeyStore& ks = opened.value();
  LOG("ks accounts len", ks.Accounts().size());

  std::string keyFile;
  if (IsNotExist(keyDir) || IsEmpty(keyDir)) {
    auto account = ks.NewAccount(passphrase.value());
    if (!account.ok()) LOG_FATAL(account.err);
    auto unlocked = ks.Unlock(account.value(), passphrase.value());
    if (!unlocked.ok()) LOG_FATAL(unlocked.err);
    keyFile = account.value().path;
  } else if (ks.Accounts().empty()) {
    LOG_FATAL("no key file found in key directory", ks.Dir());
  } else {
    keyFile = ks.Accounts().front().path;
  }

  auto json = keystore::ReadKeyFile(keyFile);
  if (!json.ok()) LOG_FATAL("key json read error:");
  auto key = keystore::DecryptKey(json.value(), passphrase.value());
  if (!key.ok()) LOG_FATAL("key decrypt error:");
  LOG("key extracted. addr:", key.value().ToAddress());
  return key.value();
}

}  // namespace utils
