#pragma once

// The relay's own key: found in, or first created in, the key directory.

#include <string>

#include "base/error.h"
#include "eth/private_key.h"

namespace utils {

/// Names a file whose content (one trailing newline dropped) is the key
/// store pass phrase.
inline constexpr const char* kPassphraseFileEnv = "QUENVAR_KEYSTORE_PASSPHRASE_FILE";
/// The key store pass phrase itself, used when no pass phrase file is named.
inline constexpr const char* kPassphraseEnv = "QUENVAR_KEYSTORE_PASSPHRASE";

/// The key store pass phrase from the environment: the content of the file
/// that kPassphraseFileEnv names, else the value of kPassphraseEnv, else
/// empty. An error when the named file cannot be read; its text names the
/// file, never the pass phrase. Both variables are then removed from the
/// environment, their values first overwritten where they lie (so that
/// /proc/<pid>/environ no longer shows them either).
base::Result<std::string> KeystorePassphrase();

/// The relay's private key from the key directory. Creates a new key file
/// (scrypt n = 4096, p = 6) when the directory does not exist or is empty;
/// otherwise takes the key file whose path sorts first. The pass phrase is
/// wiped from memory once used. Every failure is a
/// fatal log line: the process ends with exit status 1. A directory that
/// holds entries but no key file is such a failure, so that a renamed key
/// file never silently turns into a new, unfunded account.
eth::PrivateKey loadPrivateKey(const std::string& keyDir);

}  // namespace utils
