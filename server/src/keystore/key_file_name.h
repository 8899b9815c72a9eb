#pragma once

#include <chrono>
#include <string>

#include "eth/address.h"

namespace keystore {

/// The name of a new key file: "UTC--", the time in UTC as
/// yyyy-mm-ddThh-mm-ss.nnnnnnnnnZ (nine digits of nanoseconds), "--" and the
/// 40 lowercase hexadecimal digits of the address.
std::string KeyFileName(std::chrono::system_clock::time_point t, const eth::Address& address);

}  // namespace keystore
