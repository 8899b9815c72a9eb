/*
 * Turns the JSON text of a relay request into a record and back. Decoding runs a streaming parser
 * over the body: a key selects an index into the field table, the pieces of its value gather in
 * one shared buffer, and the end of the value checks its kind and stores it. A value of the wrong
 * form is noted and parsing goes on, while malformed text ends it and drops what was stored.
 * Encoding writes the fields one after another without the table, so its order of keys has to be
 * kept in step by hand.
 */
#include "librelay/relay_server/wire/relay_request_json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <utility>

#include "eth/address.h"
#include "eth/bigint.h"
#include "librelay/relay_server/wire/base64.h"
#include "librelay/relay_server/wire/json_text.h"

namespace relay {

namespace {

enum class FieldType { Text, Bytes, Address, Integer };

// An entry's position in the table below is its field's index. IntegerField, AddressField and
// BytesField have these indexes written into their switches, so moving or inserting an entry means
// changing them too.
struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// The request's fields in their order.
constexpr FieldSpec kFields[] = {
    {"EncodedFunction", FieldType::Text},
    {"ApprovalData", FieldType::Bytes},
    {"Signature", FieldType::Bytes},
    {"From", FieldType::Address},
    {"To", FieldType::Address},
    {"GasPrice", FieldType::Integer},
    {"GasLimit", FieldType::Integer},
    {"RecipientNonce", FieldType::Integer},
    {"RelayMaxNonce", FieldType::Integer},
    {"RelayFee", FieldType::Integer},
    {"RelayHubAddress", FieldType::Address},
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));
// No key longer than this can name a field, whatever its letter case.
constexpr size_t kMaxKeyBytes = 64;

std::string_view TypeName(FieldType t) {
  switch (t) {
    case FieldType::Text:
      return "string";
    case FieldType::Bytes:
      return "bytes";
    case FieldType::Address:
      return "address";
    case FieldType::Integer:
      return "big integer";
  }
  return "?";
}

enum class JsonKind { Null, Bool, Number, String, Object, Array };

std::string_view KindName(JsonKind k) {
  switch (k) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "bool";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
  }
  return "?";
}

// Whether `key` equals the field name `name` without regard to letter case.
// Case is that of Unicode: besides the ASCII letters, only the dotless i
// (U+0131) and the long s (U+017F) have an ASCII capital, I and S.
bool EqualFold(std::string_view key, std::string_view name) {
  // Changes ASCII letters only and does not depend on the locale.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  size_t k = 0;
  // `name` advances by one letter while `key` advances by one or two bytes, so the lengths may
  // differ: a GasPrice spelled with the long s has 9 bytes and still matches the 8 letters.
  for (char n : name) {
    if (k >= key.size()) return false;
    char c = key[k];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++k;
    } else if (key.substr(k, 2) == "\xC4\xB1") {
      c = 'I';
      k += 2;
    } else if (key.substr(k, 2) == "\xC5\xBF") {
      c = 'S';
      k += 2;
    } else {
      return false;
    }
    if (upper(c) != upper(n)) return false;
  }
  // Bytes left over in the key make it a different name, as in "RelayFee " with a space at the
  // end.
  return k == key.size();
}

// The first pass settles a key in its exact spelling without any folding. No two names in kFields
// differ only by letter case, so at most one entry can match. The result -1 marks a key whose
// value is to be ignored.
int FieldIndex(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFields[i].name == key) return i;
  }
  for (int i = 0; i < kFieldCount; ++i) {
    if (EqualFold(key, kFields[i].name)) return i;
  }
  return -1;
}

// Maps an index in kFields to the integer it stands for. Apply uses the pointer without a null
// test, so each Integer entry of the table needs a case here; the same holds for AddressField and
// BytesField with their types.
eth::BigInt* IntegerField(RelayTransactionRequest& r, int i) {
  switch (i) {
    case 5:
      return &r.GasPrice;
    case 6:
      return &r.GasLimit;
    case 7:
      return &r.RecipientNonce;
    case 8:
      return &r.RelayMaxNonce;
    case 9:
      return &r.RelayFee;
  }
  return nullptr;
}

eth::Address* AddressField(RelayTransactionRequest& r, int i) {
  switch (i) {
    case 3:
      return &r.From;
    case 4:
      return &r.To;
    case 10:
      return &r.RelayHubAddress;
  }
  return nullptr;
}

eth::Bytes* BytesField(RelayTransactionRequest& r, int i) {
  switch (i) {
    case 1:
      return &r.ApprovalData;
    case 2:
      return &r.Signature;
  }
  return nullptr;
}

// The value of a JSON integer's text (an optional "-" and digits, as the
// parser has checked), eighteen digits at a time.
eth::BigInt DecimalInteger(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  eth::BigInt v = 0;
  while (!text.empty()) {
    // Eighteen digits stay below 10^18, so both `chunk` and `scale` fit in 64 bits. For
    // "12345678901234567890" the first round gives 123456789012345678; the second has two digits
    // left, so it multiplies by 100 and adds 90.
    size_t n = std::min<size_t>(text.size(), 18);
    uint64_t chunk = 0;
    uint64_t scale = 1;
    for (size_t i = 0; i < n; ++i) {
      chunk = chunk * 10 + static_cast<uint64_t>(text[i] - '0');
      scale *= 10;
    }
    v = v * scale + chunk;
    text.remove_prefix(n);
  }
  return negative ? eth::BigInt(-v) : v;
}

// Receives the parser's events. Only the members of the top-level object
// are looked at; the text of a member's value is kept only when its key
// names a field, and never more of a number than a field may hold.
class RequestHandler {
 public:
  // The parser takes these four limits from its handler. At the largest size_t they never apply,
  // and the length of the body, checked before parsing, bounds the sizes instead.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  RelayTransactionRequest request;
  base::Error firstError;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  // A nested object is reported as a value before the depth grows, while the key that led to it is
  // still current. Its field is then refused at once, and the content that follows lies too deep
  // to be looked at.
  bool on_object_begin(boost::json::error_code&) {
    if (depth_ == 0) {
      rootIsObject_ = true;
    } else {
      Value(JsonKind::Object);
    }
    ++depth_;
    return true;
  }
  bool on_object_end(size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    // At depth 0 this refuses the whole document. Since rootIsObject_ then stays false, the
    // elements of a top-level array are not taken for members although they too are at depth 1.
    Value(JsonKind::Array);
    ++depth_;
    return true;
  }
  bool on_array_end(size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }

  // A key may arrive in several pieces, for example when it holds an escape; the last piece comes
  // with on_key. Matching has to wait until then.
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (InMember()) AppendKey(s);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (!InMember()) return true;
    AppendKey(s);
    field_ = keyTooLong_ ? -1 : FieldIndex(text_);
    // The same buffer takes the value next, so the key must be gone before the value's first piece
    // arrives.
    text_.clear();
    keyTooLong_ = false;
    return true;
  }

  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (Keeping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code&) {
    if (Keeping()) text_.append(s.data(), s.size());
    Value(JsonKind::String);
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    AppendNumber(s);
    return true;
  }
  // The parsed number is ignored in all three events. An integer beyond 64 bits arrives as a
  // rounded double, so the field is built from the digits instead.
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) { return Number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) {
    return Number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return Number(s); }

  bool on_bool(bool, boost::json::error_code&) {
    Value(JsonKind::Bool);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    Value(JsonKind::Null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Inside the top-level object, where keys and member values are.
  bool InMember() const { return rootIsObject_ && depth_ == 1; }
  // True while a value read now belongs to a known field; text under other keys is not stored.
  bool Keeping() const { return InMember() && field_ >= 0; }

  void AppendKey(boost::json::string_view s) {
    if (text_.size() + s.size() > kMaxKeyBytes) {
      // This piece is dropped, but a shorter one after it could still fit. The flag keeps such
      // leftover text from being matched as a name.
      keyTooLong_ = true;
      return;
    }
    text_.append(s.data(), s.size());
  }

  void AppendNumber(boost::json::string_view s) {
    if (!Keeping()) return;
    // A sign and the digits, and one more to tell a number that is too long.
    if (text_.size() + s.size() > kMaxJsonIntegerDigits + 2) {
      // What is left in text_ may look like a valid shorter number, so Apply has to test this flag
      // before it uses the text.
      numberTooLong_ = true;
      return;
    }
    text_.append(s.data(), s.size());
  }

  bool Number(boost::json::string_view s) {
    AppendNumber(s);
    Value(JsonKind::Number);
    return true;
  }

  // One whole value has been read at the current depth.
  void Value(JsonKind kind) {
    if (depth_ == 0) {
      // The document itself: only an object or null is a request.
      if (kind != JsonKind::Null && kind != JsonKind::Object) {
        Fail(fmt::format("json: cannot unmarshal {} into a relay request", KindName(kind)));
      }
      return;
    }
    // Values nested inside a member's value, or inside a top-level array, belong to no field.
    if (!InMember()) return;
    if (field_ >= 0) Apply(field_, kind);
    // Resets the state for the next key, also after a refused value. Without the clear, the next
    // key would be appended to this value's text.
    field_ = -1;
    text_.clear();
    numberTooLong_ = false;
  }

  void Fail(std::string message) {
    // Later errors are dropped, so the message names the first wrong value in the order of the
    // body.
    if (!firstError) firstError = base::Error(std::move(message));
  }

  void WrongType(const FieldSpec& f, JsonKind kind, std::string_view shown = {}) {
    Fail(fmt::format("json: cannot unmarshal {}{}{} into field {} of type {}", KindName(kind),
                     shown.empty() ? "" : " ", shown, f.name, TypeName(f.type)));
  }

  // Stores the value in the field at `index`, which must be a valid position in kFields. A refused
  // value leaves the field as it was: {"GasPrice":1,"GasPrice":"x"} gives an error and keeps 1.
  void Apply(int index, JsonKind kind) {
    const FieldSpec& f = kFields[index];
    switch (f.type) {
      case FieldType::Text:
        if (kind == JsonKind::String) {
          // The one Text field is named directly; a second Text entry in kFields would need a
          // choice by `index` here. Moving from text_ is fine because Value clears it afterwards.
          request.EncodedFunction = std::move(text_);
        } else if (kind != JsonKind::Null) {
          WrongType(f, kind);
        }
        return;
      case FieldType::Bytes: {
        eth::Bytes* field = BytesField(request, index);
        if (kind == JsonKind::Null) {
          field->clear();
        } else if (kind != JsonKind::String) {
          WrongType(f, kind);
        } else if (auto b = wire::DecodeBase64(text_); b.err) {
          Fail(fmt::format("json: {} in field {}", b.err.Message(), f.name));
        } else {
          *field = std::move(b).value();
        }
        return;
      }
      case FieldType::Address: {
        // Null is refused here too, unlike for the other three types.
        if (kind != JsonKind::String) {
          WrongType(f, kind);
        } else if (auto a = eth::AddressFromJson(text_); a.err) {
          Fail(fmt::format("json: invalid address in field {}: {}", f.name, a.err.Message()));
        } else {
          *AddressField(request, index) = a.value();
        }
        return;
      }
      case FieldType::Integer: {
        eth::BigInt* field = IntegerField(request, index);
        if (kind == JsonKind::Null) {
          *field = 0;
        } else if (kind != JsonKind::Number) {
          WrongType(f, kind);
        } else if (numberTooLong_ ||
                   text_.size() - (text_.starts_with('-') ? 1 : 0) > kMaxJsonIntegerDigits) {
          Fail(fmt::format("json: number of more than {} digits in field {}", kMaxJsonIntegerDigits,
                           f.name));
        } else if (text_.find_first_of(".eE") != std::string::npos) {
          // A number of more than 64 characters is left out of the message to keep it short.
          WrongType(f, kind, text_.size() <= 64 ? std::string_view(text_) : "");
        } else {
          *field = DecimalInteger(text_);
        }
        return;
      }
    }
  }

  // How many objects and arrays are open: 0 at the document itself, 1 among the members of the
  // top-level object.
  int depth_ = 0;
  bool rootIsObject_ = false;
  int field_ = -1;    // the field named by the current member's key, or -1
  std::string text_;  // the current key, or the kept text of a member's value
  bool keyTooLong_ = false;
  bool numberTooLong_ = false;
};

std::string SyntaxMessage(const boost::json::error_code& ec, size_t offset) {
  if (ec == boost::json::error::incomplete) return "json: unexpected end of JSON input";
  return fmt::format("json: {} at offset {}", ec.message(), offset);
}

}  // namespace

base::Error DecodeRelayTransactionRequest(std::string_view body, RelayTransactionRequest& out) {
  // Resetting first means that each early return leaves `out` empty. For the same reason `body`
  // must not view text held by `out`.
  out = RelayTransactionRequest{};
  if (body.size() > kMaxRelayRequestBytes) {
    return base::Errorf("json: request body of {} bytes exceeds the limit of {} bytes", body.size(),
                        kMaxRelayRequestBytes);
  }
  // The parser recurses once per level: a depth near the body size would let
  // a body of '[' overflow the thread's stack.
  boost::json::parse_options options;
  options.max_depth = kMaxRelayRequestDepth;
  boost::json::basic_parser<RequestHandler> parser{options};
  boost::json::error_code ec;
  // The `false` says that no more text follows, so a body that stops midway is an error and does
  // not wait for another call.
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops after one complete value. For "{} {}" it uses 3 of the 5 bytes, and the rest
  // is reported as extra data.
  if (!ec && used != body.size()) ec = boost::json::error::extra_data;
  if (ec) return base::Error(SyntaxMessage(ec, used));
  // Reached for well-formed JSON only. The fields are handed over even when firstError is set, so
  // a caller must look at the error before using them.
  out = std::move(parser.handler().request);
  return std::move(parser.handler().firstError);
}

std::string EncodeRelayTransactionRequest(const RelayTransactionRequest& r) {
  std::string out = "{\"EncodedFunction\":";
  wire::AppendJsonString(out, r.EncodedFunction);
  // Base64 and hexadecimal text hold nothing that JSON escapes, so they go in directly. Each piece
  // closes the quote opened by the one before it.
  out += ",\"ApprovalData\":\"" + wire::EncodeBase64(r.ApprovalData);
  out += "\",\"Signature\":\"" + wire::EncodeBase64(r.Signature);
  out += "\",\"From\":\"" + r.From.Hex();
  out += "\",\"To\":\"" + r.To.Hex();
  out += "\",\"GasPrice\":" + eth::ToDecimal(r.GasPrice);
  out += ",\"GasLimit\":" + eth::ToDecimal(r.GasLimit);
  out += ",\"RecipientNonce\":" + eth::ToDecimal(r.RecipientNonce);
  out += ",\"RelayMaxNonce\":" + eth::ToDecimal(r.RelayMaxNonce);
  out += ",\"RelayFee\":" + eth::ToDecimal(r.RelayFee);
  out += ",\"RelayHubAddress\":\"" + r.RelayHubAddress.Hex() + "\"}";
  return out;
}

}  // namespace relay
