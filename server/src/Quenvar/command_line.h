#pragma once

#include <cstdint>
#include <string>

#include "librelay/relay_server/relay_params.h"
#include "utils/flags.h"

namespace quenvar {

/// Where each setting's value lives once the flags are parsed.
struct Settings {
  const std::string* OwnerAddress;
  const int64_t* Fee;
  const std::string* Url;
  const std::string* Port;
  const std::string* RelayHubAddress;
  const int64_t* StakeAmount;
  const uint64_t* GasLimit;
  const int64_t* DefaultGasPrice;
  const int64_t* GasPricePercent;
  const int64_t* UnstakeDelay;
  const uint64_t* RegistrationBlockRate;
  const uint64_t* LogBlockRange;
  const std::string* EthereumNodeUrl;
  const std::string* Workdir;
  const bool* ShortSleep;
  const bool* DevMode;
};

/// Defines the daemon's flags with their defaults and help texts.
Settings defineFlags(utils::FlagSet& flags, const std::string& defaultWorkdir);

/// The default Workdir: $PWD joined with "build/server", or the relative
/// "build/server" when PWD is not set.
std::string defaultWorkdir();

/// What the command line gives the daemon.
struct DaemonSettings {
  /// The relay's configuration and the database path (`DBFile`).
  relay::RelayParams params;
  /// The key directory: Workdir joined with "keystore".
  std::string keyDir;
  /// The short-sleep switch (ShortSleep).
  bool shortSleep = false;
};

/// Parses the command line (argv[0] names the program), derives the relay's
/// configuration, the key directory and the short-sleep switch, and logs the
/// chosen settings. A parse failure prints the message and the usage text
/// and ends the process with exit status 2; a Url that does not parse ends it
/// with "Could not parse url" (exit status 1).
DaemonSettings parseCommandLine(int argc, const char* const* argv);

}  // namespace quenvar
