/*
 * Turns the JSON values of a node's answer into chain types and refuses a value of the wrong JSON
 * type or text form. The free functions decode one value each and return an error, while
 * FieldReader applies them to the members of one object. It keeps the first failure, and from then
 * on its getters return zero values, none or the given default without looking at the object. A
 * decoder can thus read its fields in a row and check Err() once at the end.
 */
#include "librelay/narv_ethclient/json_fields.h"

#include <boost/json/serialize.hpp>

#include "base/quote.h"
#include "eth/hex.h"

namespace ethclient {
namespace json = boost::json;

// The cut counts the serialized text, so a string spends two of the 64 on its quotes. A longer
// text comes out 67 long, dots included.
std::string JsonExcerpt(const json::value& v) {
  std::string text = json::serialize(v);
  constexpr size_t kMax = 64;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

namespace {

// The view points into `v` and is valid only while `v` lives unchanged; the callers here decode it
// before they return.
base::Result<std::string_view> StringValue(const json::value& v) {
  if (!v.is_string()) return base::Errorf("not a string: {}", JsonExcerpt(v));
  return std::string_view(v.get_string());
}

}  // namespace

base::Result<eth::BigInt> QuantityValue(const json::value& v) {
  auto s = StringValue(v);
  if (!s.ok()) return s.err;
  return eth::FromQuantity(s.value());
}

base::Result<uint64_t> Uint64Value(const json::value& v) {
  auto s = StringValue(v);
  if (!s.ok()) return s.err;
  return eth::Uint64FromQuantity(s.value());
}

base::Result<eth::Bytes> DataValue(const json::value& v) {
  auto s = StringValue(v);
  if (!s.ok()) return s.err;
  return eth::DecodeHex(s.value());
}

base::Result<eth::Address> AddressValue(const json::value& v) {
  auto s = StringValue(v);
  if (!s.ok()) return s.err;
  return eth::AddressFromRpc(s.value());
}

base::Result<eth::Hash> HashValue(const json::value& v) {
  auto s = StringValue(v);
  if (!s.ok()) return s.err;
  return eth::HashFromRpc(s.value());
}

// Keeps a pointer into `v`, which must outlive the reader. If `v` is no object, object_ stays null
// and err_ is set; the readers below test err_ first, so the null pointer is not followed.
FieldReader::FieldReader(const json::value& v) {
  if (v.is_object()) {
    object_ = &v.get_object();
  } else {
    err_ = base::Errorf("not an object: {}", JsonExcerpt(v));
  }
}

void FieldReader::Fail(std::string_view key, const base::Error& err) {
  if (!err_) err_ = base::Errorf("field {}: {}", base::Quote(key), err.Message());
}

const json::value* FieldReader::Required(std::string_view key) {
  if (err_) return nullptr;
  const json::value* v = object_->if_contains(key);
  if (!v) Fail(key, base::Error("missing"));
  return v;
}

template <typename T, typename Read>
T FieldReader::Get(std::string_view key, Read read) {
  const json::value* v = Required(key);
  // Null means an earlier failure or a missing field; either way the error is already recorded.
  if (!v) return T{};
  auto r = read(*v);
  if (!r.ok()) {
    Fail(key, r.err);
    return T{};
  }
  return std::move(r.value());
}

eth::BigInt FieldReader::Quantity(std::string_view key) {
  return Get<eth::BigInt>(key, QuantityValue);
}

uint64_t FieldReader::Uint64(std::string_view key) {
  return Get<uint64_t>(key, Uint64Value);
}

eth::Bytes FieldReader::Data(std::string_view key) {
  return Get<eth::Bytes>(key, DataValue);
}

eth::Address FieldReader::Address(std::string_view key) {
  return Get<eth::Address>(key, AddressValue);
}

eth::Hash FieldReader::Hash(std::string_view key) {
  return Get<eth::Hash>(key, HashValue);
}

std::vector<eth::Hash> FieldReader::Hashes(std::string_view key) {
  return Get<std::vector<eth::Hash>>(
      key, [](const json::value& v) -> base::Result<std::vector<eth::Hash>> {
        if (!v.is_array()) return base::Errorf("not a list: {}", JsonExcerpt(v));
        std::vector<eth::Hash> out;
        out.reserve(v.get_array().size());
        for (size_t i = 0; i < v.get_array().size(); ++i) {
          auto h = HashValue(v.get_array()[i]);
          // The index is added here and the field name by Get, so a bad third entry of "topics"
          // reads: field "topics": item 2: ...
          if (!h.ok()) return base::Errorf("item {}: {}", i, h.err.Message());
          out.push_back(h.value());
        }
        return out;
      });
}

std::optional<eth::Address> FieldReader::OptionalAddress(std::string_view key) {
  if (err_) return std::nullopt;
  const json::value* v = object_->if_contains(key);
  // Tested before Address(), which would record a missing or null field as a failure. A malformed
  // value is still recorded there, and the result then holds a zero address, not none.
  if (!v || v->is_null()) return std::nullopt;
  return Address(key);
}

std::optional<eth::BigInt> FieldReader::OptionalQuantity(std::string_view key) {
  if (err_) return std::nullopt;
  const json::value* v = object_->if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  return Quantity(key);
}

bool FieldReader::Bool(std::string_view key, bool absent) {
  if (err_) return absent;
  const json::value* v = object_->if_contains(key);
  // Null is not taken as absent here, unlike in the optional getters: it fails as not a boolean.
  if (!v) return absent;
  if (!v->is_bool()) {
    Fail(key, base::Errorf("not a boolean: {}", JsonExcerpt(*v)));
    return absent;
  }
  return v->get_bool();
}

}  // namespace ethclient
