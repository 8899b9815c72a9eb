/*
 * Checks the RLP code against fixed encodings, in both directions, and against malformed input.
 * Encode and ToValue translate between a small value tree and RLP, so nested cases can be written
 * as literals and compared with ==. The tables sit on the limits where the format changes, such as
 * 55 and 56 bytes, and the error cases compare part of the message, which shows that the intended
 * check fired.
 */
#include "eth/rlp.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "eth/hex.h"
#include "eth/testing/test_bytes.h"

namespace eth::rlp {
namespace {

/// A decoded RLP value as a tree: a byte string or a list of values.
struct Value {
  // The vector may name Value while it is still incomplete, which is what lets the tree nest.
  std::variant<Bytes, std::vector<Value>> v;

  friend bool operator==(const Value&, const Value&) = default;
};

Value Str(std::string_view s) {
  return {ToBytes(s)};
}
Value Raw(Bytes b) {
  return {std::move(b)};
}
Value List(std::vector<Value> items) {
  return {std::move(items)};
}

// Recursive: the items are encoded into `payload` first, because the list header needs their total
// length.
Bytes Encode(const Value& value) {
  Bytes out;
  if (const auto* s = std::get_if<Bytes>(&value.v)) {
    AppendString(out, *s);
  } else {
    Bytes payload;
    for (const auto& item : std::get<std::vector<Value>>(value.v)) Append(payload, Encode(item));
    AppendList(out, payload);
  }
  return out;
}

// Walks nested lists through ListItems, so errors at any depth surface here. The bytes are copied,
// so the tree does not depend on the input buffer.
base::Result<Value> ToValue(const Item& item) {
  if (!item.IsList()) return Raw(Bytes(item.payload.begin(), item.payload.end()));
  auto items = ListItems(item);
  if (!items.ok()) return items.err;
  std::vector<Value> out;
  for (const auto& i : items.value()) {
    auto v = ToValue(i);
    if (!v.ok()) return v.err;
    out.push_back(std::move(v.value()));
  }
  return List(std::move(out));
}

using testing::H;
using testing::Repeat;

TEST(Rlp, EncodesAndDecodesPublishedAndBoundaryValues) {
  // One byte over the short form, so its header is b8 38, with 0x38 = 56.
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";  // 56
  // The headers follow from the payload sizes. "cat" and "dog" take 4 bytes each, giving 0xc0 + 8
  // = c8. The set-theoretic value holds items of 1, 2 and 4 bytes, giving c7. The list around the
  // 56-byte string has 2 + 56 = 58 = 0x3a bytes of payload, so it needs the long form f8 3a.
  struct Case {
    const char* name;
    Value value;
    std::string hex;
  } cases[] = {
      {"dog", Str("dog"), "83646f67"},
      {"cat dog list", List({Str("cat"), Str("dog")}), "c88363617483646f67"},
      {"empty string", Str(""), "80"},
      {"empty list", List({}), "c0"},
      {"byte 0x00", Raw({0x00}), "00"},
      {"byte 0x7f", Raw({0x7f}), "7f"},
      {"byte 0x80", Raw({0x80}), "8180"},
      {"set-theoretic three",
       List({List({}), List({List({})}), List({List({}), List({List({})})})}), "c7c0c1c0c3c0c1c0"},
      {"55-byte string", Raw(Bytes(55, 0xaa)), "b7" + Repeat("aa", 55)},
      {"56-byte string (lorem)", Str(lorem), "b838" + HexNoPrefix(AsBytes(lorem))},
      {"1024-byte string", Raw(Bytes(1024, 1)), "b90400" + Repeat("01", 1024)},
      {"list of 55 bytes payload", List(std::vector<Value>(55, Raw({1}))), "f7" + Repeat("01", 55)},
      {"list of 56 bytes payload", List(std::vector<Value>(56, Raw({1}))),
       "f838" + Repeat("01", 56)},
      {"list of a long string", List({Str(lorem)}), "f83ab838" + HexNoPrefix(AsBytes(lorem))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexNoPrefix(Encode(c.value)), c.hex);
    // Kept in a variable because the decoded item points into it.
    Bytes in = H(c.hex);
    auto item = DecodeItem(in);
    ASSERT_TRUE(item.ok()) << item.err.Message();
    // `encoded` must cover the header as well as the payload.
    EXPECT_EQ(item.value().encoded.size(), in.size());
    auto back = ToValue(item.value());
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(back.value(), c.value);
  }
}

TEST(Rlp, EncodesIntegersMinimally) {
  // Covers each side of two limits: 127 is its own encoding while 128 needs a header, and 2^64 - 1
  // takes 8 bytes while 2^64 takes 9 (0x89). The largest 256-bit value has 32 bytes, hence 0x80 +
  // 32 = a0.
  struct Case {
    BigInt v;
    const char* hex;
  } cases[] = {
      {0, "80"},
      {1, "01"},
      {15, "0f"},
      {127, "7f"},
      {128, "8180"},
      {1024, "820400"},
      {BigInt("0xffffffffffffffff"), "88ffffffffffffffff"},
      {BigInt("0x10000000000000000"), "89010000000000000000"},
      {(BigInt(1) << 256) - 1,
       "a0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto big = EncodeUint(c.v);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(HexNoPrefix(big.value()), c.hex);
    Bytes in = H(c.hex);
    auto item = DecodeItem(in);
    ASSERT_TRUE(item.ok()) << item.err.Message();
    auto back = DecodeBigInt(item.value());
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(back.value(), c.v);
    // Up to 64 bits both overloads must agree; above that the 64-bit reader must refuse what
    // DecodeBigInt accepts.
    if (c.v <= std::numeric_limits<uint64_t>::max()) {
      EXPECT_EQ(HexNoPrefix(EncodeUint(static_cast<uint64_t>(c.v))), c.hex);
      EXPECT_EQ(DecodeUint64(item.value()).value(), static_cast<uint64_t>(c.v));
    } else {
      EXPECT_FALSE(DecodeUint64(item.value()).ok());
    }
  }
  auto negative = EncodeUint(BigInt(-1));
  EXPECT_FALSE(negative.ok());
  // Starts with a marker byte, so that any output written before the error would show.
  Bytes out{0xee};
  // An Error converts to true when it holds an error.
  EXPECT_TRUE(AppendUint(out, BigInt(-5)));
  EXPECT_EQ(out, Bytes{0xee}) << "nothing is appended on error";
}

TEST(Rlp, RejectsMalformedItems) {
  // Each input breaks one rule, and `error` is the part of the message that names it. In b90038
  // the length 56 is correct and fits the input, so only its leading zero can be the reason. The
  // lengths of 2^64 - 1 would wrap around if the header size were added to them.
  struct Case {
    const char* name;
    std::string hex;
    const char* error;
  } cases[] = {
      {"empty input", "", "empty input"},
      {"trailing byte", "83646f6700", "1 trailing bytes"},
      {"second item", "8080", "1 trailing bytes"},
      {"wrapped single byte 0x00", "8100", "single byte 0x00 below 0x80"},
      {"wrapped single byte 0x7f", "817f", "single byte 0x7f below 0x80"},
      {"short string past the end", "83646f", "string of 3 bytes exceeds the 2 bytes"},
      {"short list past the end", "c3646f", "list of 3 bytes exceeds the 2 bytes"},
      {"long form for 1 byte", "b801ff", "string of 1 bytes uses the long form"},
      {"long form for 55 bytes", "b837" + Repeat("aa", 55),
       "string of 55 bytes uses the long form"},
      {"long list form for 1 byte", "f80101", "list of 1 bytes uses the long form"},
      {"leading zero in length", "b90038" + Repeat("aa", 56), "string length has a leading zero"},
      {"leading zero in list length", "f90038" + Repeat("01", 56),
       "list length has a leading zero"},
      {"length bytes missing", "b8", "string length needs 1 bytes, input has 0"},
      {"8 length bytes, 2 present", "bf0102", "string length needs 8 bytes, input has 2"},
      {"list length bytes missing", "fa0102", "list length needs 3 bytes, input has 2"},
      {"string of 2^64-1 bytes", "bfffffffffffffffff", "string of 18446744073709551615 bytes"},
      {"list of 2^64-1 bytes", "ffffffffffffffffff00", "list of 18446744073709551615 bytes"},
      {"length 2^63 with little input", "bf8000000000000000aa", "exceeds the 1 bytes"},
      {"long string one short", "b838" + Repeat("aa", 55), "string of 56 bytes exceeds the 55"},
      {"item overruns its list", "c182", "list item 0: rlp: string of 2 bytes exceeds the 0"},
      {"bad item inside list", "c2817f", "list item 0: rlp: single byte 0x7f"},
      {"bad item deep inside list", "c4c3c28100", "list item 0: rlp: single byte 0x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = H(c.hex);
    auto item = DecodeItem(in);
    std::string msg = item.err.Message();
    // DecodeItem checks a list's own header but not its items: c1 82 passes as a list with one
    // byte of payload. The bad item is found only when ToValue reads the list.
    if (item.ok()) {
      auto tree = ToValue(item.value());  // list items are checked when read
      ASSERT_FALSE(tree.ok()) << "accepted " << c.hex;
      msg = tree.err.Message();
    }
    EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
  }
}

TEST(Rlp, ListItemsStayInsideTheirList) {
  // c1 82 is a list whose only item claims two bytes; the bytes that follow
  // the list must not be read as that item's.
  Bytes in = H("c1820000");
  // Takes c1 82 and leaves 00 00. Read past the list's end, 82 00 00 would be a valid two-byte
  // string, so the failure below shows that the payload view sets the limit.
  auto p = DecodePrefix(in);
  ASSERT_TRUE(p.ok()) << p.err.Message();
  EXPECT_EQ(p.value().rest.size(), 2u);
  EXPECT_FALSE(ListItems(p.value().item).ok());
  // The temporary buffer lives until the end of the full expression, long enough for the item's
  // views.
  EXPECT_FALSE(ListItems(DecodeItem(H("83646f67")).value()).ok()) << "a string is not a list";
}

TEST(Rlp, RejectsNonCanonicalIntegers) {
  // These are well-formed items that are not valid integers, so DecodeItem must accept them and
  // DecodeBigInt refuse them. The a1 case is 2^256: 01 and 32 zero bytes make 33, one over the
  // limit. With max_bytes 3, four bytes exceed 8 * 3 = 24 bits.
  struct Case {
    std::string hex;
    size_t max_bytes;
    const char* error;
  } cases[] = {
      {"00", 32, "leading zero"},  // zero is the empty string
      {"820001", 32, "leading zero"},
      {"c0", 32, "got a list"},
      {"a1" + std::string("01") + Repeat("00", 32), 32, "integer of 33 bytes is wider than 256"},
      {"8401020304", 3, "integer of 4 bytes is wider than 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = H(c.hex);
    auto item = DecodeItem(in);
    ASSERT_TRUE(item.ok()) << item.err.Message();
    auto v = DecodeBigInt(item.value(), c.max_bytes);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.err.Message().find(c.error), std::string::npos) << v.err.Message();
  }
  // 2^64 has nine bytes and is too wide; 00 has a leading zero byte; 80, the empty string, is the
  // one form of zero.
  EXPECT_FALSE(DecodeUint64(DecodeItem(H("89010000000000000000")).value()).ok());
  EXPECT_FALSE(DecodeUint64(DecodeItem(H("00")).value()).ok());
  EXPECT_EQ(DecodeUint64(DecodeItem(H("80")).value()).value(), 0u);
}

}  // namespace
}  // namespace eth::rlp
