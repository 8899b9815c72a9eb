#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bytes.h"

// Typed, strict access to the members of a key file's JSON. Member names match
// exactly or, failing that, regardless of ASCII case, as other readers of the
// format do (some writers spell the "crypto" member "Crypto"). Each accessor
// takes the member's dotted path ("crypto.kdfparams.n") for its messages and
// looks up the path's last part in the given object.
namespace keystore::keyjson {

/// The member named by the last part of `path`, or null when absent.
const boost::json::value* Find(const boost::json::object& obj, std::string_view path);

base::Result<const boost::json::object*> Object(const boost::json::object& obj,
                                                std::string_view path);
base::Result<std::string_view> String(const boost::json::object& obj, std::string_view path);
/// A JSON integer in [0, 2^64); fractions, exponents and strings are errors.
base::Result<uint64_t> Uint(const boost::json::object& obj, std::string_view path);
/// Hexadecimal digits without prefix (either case), decoding to a length in
/// [min_len, max_len].
base::Result<eth::Bytes> Hex(const boost::json::object& obj, std::string_view path, size_t min_len,
                             size_t max_len);

/// The optional "address" member: 40 hexadecimal digits with or without a
/// "0x" prefix. Absent or null gives no address; anything else malformed is
/// an error.
base::Result<std::optional<eth::Address>> Address(const boost::json::object& obj);

}  // namespace keystore::keyjson
