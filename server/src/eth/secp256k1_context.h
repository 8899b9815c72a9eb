#pragma once

#include <secp256k1.h>

namespace eth {

/// The process's one secp256k1 context, created on first use and never freed;
/// libsecp256k1 contexts are safe for concurrent use once created.
const secp256k1_context* Secp256k1Context();

}  // namespace eth
