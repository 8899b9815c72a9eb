#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "eth/bytes.h"

namespace keystore {

/// Bytes from the operating system's secure random source.
base::Result<eth::Bytes> RandomBytes(size_t n);

/// A random (version 4) UUID in its 8-4-4-4-12 lowercase text form.
base::Result<std::string> NewUuid();

}  // namespace keystore
