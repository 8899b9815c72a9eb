/*
 * Looks up members of a parsed key file and checks their types, turning each mismatch into an
 * error that names the member's path. The typed accessors go through Required, which calls Find
 * and treats null as missing; Hex builds on String, and Address calls Find directly because its
 * member is optional. Nesting is not followed here: the caller passes the object that directly
 * holds the member, and the rest of the path serves only the message.
 */
#include "keystore/key_json.h"

#include <algorithm>
#include <cctype>

#include "eth/hex.h"

namespace keystore::keyjson {
namespace {

std::string_view LastPart(std::string_view path) {
  // "crypto.kdfparams.n" gives "n"; a path without a dot, such as "version", is returned whole.
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter since std::tolower is undefined for negative char values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

base::Result<const boost::json::value*> Required(const boost::json::object& obj,
                                                 std::string_view path) {
  const boost::json::value* v = Find(obj, path);
  if (v == nullptr || v->is_null()) return base::Errorf("key file has no {}", path);
  return v;
}

}  // namespace

const boost::json::value* Find(const boost::json::object& obj, std::string_view path) {
  std::string_view name = LastPart(path);
  // An exact match wins when both spellings are present; otherwise the first variant in the
  // object's order is taken.
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& member : obj) {
    if (EqualsIgnoringCase(member.key(), name)) return &member.value();
  }
  return nullptr;
}

base::Result<const boost::json::object*> Object(const boost::json::object& obj,
                                                std::string_view path) {
  auto v = Required(obj, path);
  if (!v.ok()) return v.err;
  if (!v.value()->is_object()) return base::Errorf("key file {} is not an object", path);
  return &v.value()->get_object();
}

base::Result<std::string_view> String(const boost::json::object& obj, std::string_view path) {
  auto v = Required(obj, path);
  if (!v.ok()) return v.err;
  if (!v.value()->is_string()) return base::Errorf("key file {} is not a string", path);
  const auto& s = v.value()->get_string();
  // The view points into obj and must not outlive it.
  return std::string_view(s.data(), s.size());
}

base::Result<uint64_t> Uint(const boost::json::object& obj, std::string_view path) {
  auto v = Required(obj, path);
  if (!v.ok()) return v.err;
  if (v.value()->is_uint64()) return v.value()->get_uint64();
  // Boost's parser stores an integer as int64 when it fits and as uint64 only above that, so 3
  // arrives here and 2^63 in the branch above.
  if (v.value()->is_int64() && v.value()->get_int64() >= 0) {
    return static_cast<uint64_t>(v.value()->get_int64());
  }
  return base::Errorf("key file {} is not a non-negative integer below 2^64", path);
}

base::Result<eth::Bytes> Hex(const boost::json::object& obj, std::string_view path, size_t min_len,
                             size_t max_len) {
  auto s = String(obj, path);
  if (!s.ok()) return s.err;
  // Check the length before decoding, so a huge text is not copied.
  if (s.value().size() % 2 != 0 || s.value().size() / 2 < min_len ||
      s.value().size() / 2 > max_len) {
    // A member of fixed size names one wanted count: 16 bytes are reported as 32 digits.
    if (min_len == max_len) {
      return base::Errorf("key file {} has {} hex digits, want {}", path, s.value().size(),
                          2 * min_len);
    }
    return base::Errorf("key file {} has {} hex digits, want an even count from {} to {}", path,
                        s.value().size(), 2 * min_len, 2 * max_len);
  }
  auto b = eth::DecodeHexNoPrefix(s.value());
  if (!b.ok()) return base::Errorf("key file {}: {}", path, b.err);
  return b;
}

base::Result<std::optional<eth::Address>> Address(const boost::json::object& obj) {
  const boost::json::value* v = Find(obj, "address");
  if (v == nullptr || v->is_null()) return std::optional<eth::Address>();
  if (!v->is_string()) return base::Error("key file address is not a string");
  std::string_view s(v->get_string().data(), v->get_string().size());
  // The prefix is dropped only at the full length of 42. "0x" with 38 digits is 40 long, passes
  // the next check and then fails as invalid hex because of its x.
  if (s.size() == 42 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() != 40) return base::Error("key file address is not 40 hex digits");
  auto b = eth::DecodeHexNoPrefix(s);
  if (!b.ok()) return base::Errorf("key file address: {}", b.err);
  // Forty digits decode to 20 bytes, which fill the address without padding.
  return std::optional<eth::Address>(eth::Address::RightAligned(b.value()));
}

}  // namespace keystore::keyjson
