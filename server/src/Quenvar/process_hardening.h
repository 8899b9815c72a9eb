#pragma once

// Process settings made first thing in main, before the key is read.

namespace quenvar {

/// Set to "1", the process stays dumpable (core files, debugger attach).
inline constexpr const char* kAllowCoreDumpsEnv = "QUENVAR_ALLOW_CORE_DUMPS";

/// Makes the process undumpable unless kAllowCoreDumpsEnv is "1": no core
/// file on a crash (it would hold the private key and the pass phrase), no
/// ptrace by other processes of the same user, /proc/<pid>/mem and environ
/// readable by root only. Also raises the soft limit of open descriptors to
/// the hard limit, so that the HTTP server's connection cap, not a default
/// of 1024 descriptors, bounds the connections served. Sets the umask to 077:
/// everything the daemon creates is its operator's alone.
void hardenProcess();

}  // namespace quenvar
