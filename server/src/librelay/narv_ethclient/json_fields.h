#pragma once

// Strict reading of the fields of one JSON object from a node answer. Each
// getter returns the field's value, or a zero value after recording the
// first failure ("field \"number\": invalid quantity \"0x\""); the caller
// returns Err() when it is set, so a malformed field never passes as zero.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

namespace ethclient {

/// A quantity ("0x" and hexadecimal digits without leading zeros).
base::Result<eth::BigInt> QuantityValue(const boost::json::value& v);
base::Result<uint64_t> Uint64Value(const boost::json::value& v);
/// "0x" and an even number of hexadecimal digits.
base::Result<eth::Bytes> DataValue(const boost::json::value& v);
base::Result<eth::Address> AddressValue(const boost::json::value& v);
base::Result<eth::Hash> HashValue(const boost::json::value& v);

class FieldReader {
 public:
  /// Records "not an object" unless `v` is one.
  explicit FieldReader(const boost::json::value& v);

  eth::BigInt Quantity(std::string_view key);
  uint64_t Uint64(std::string_view key);
  eth::Bytes Data(std::string_view key);
  eth::Address Address(std::string_view key);
  eth::Hash Hash(std::string_view key);
  /// A list of 32-byte hashes.
  std::vector<eth::Hash> Hashes(std::string_view key);
  /// Absent or null: none.
  std::optional<eth::Address> OptionalAddress(std::string_view key);
  std::optional<eth::BigInt> OptionalQuantity(std::string_view key);
  /// Absent: `absent`; otherwise it must be true or false.
  bool Bool(std::string_view key, bool absent);
  /// The field, which must be present (it may be null); nullptr after a failure.
  const boost::json::value* Required(std::string_view key);
  /// Records a failure of the field `key` found by the caller.
  void Fail(std::string_view key, const base::Error& err);

  bool ok() const { return !err_; }
  const base::Error& Err() const { return err_; }

 private:
  template <typename T, typename Read>
  T Get(std::string_view key, Read read);

  const boost::json::object* object_ = nullptr;
  base::Error err_;
};

/// A short JSON text of `v` for messages (cut after 64 characters).
std::string JsonExcerpt(const boost::json::value& v);

}  // namespace ethclient
