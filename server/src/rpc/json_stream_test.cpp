/*
 * Checks that JsonStreamSplitter yields the same values however the input is cut, stays failed
 * after bad JSON, and applies its size limit to each value separately. The cases go through Split,
 * which feeds one piece and returns the values it completed as compact text, so that they compare
 * with string literals.
 */
#include "rpc/json_stream.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace rpc {
namespace {

std::vector<std::string> Split(JsonStreamSplitter& s, std::string_view data, base::Error* err) {
  std::vector<std::string> out;
  *err = s.Feed(data, [&](boost::json::value v) { out.push_back(boost::json::serialize(v)); });
  return out;
}

// The braces and the escaped quote inside strings would mislead a splitter that merely counted
// braces. The gaps between values are nothing, a newline with a blank, and blanks with CR, LF and
// tab.
const std::string kStream =
    R"({"jsonrpc":"2.0","id":1,"result":"0x1"}{"id":2,"result":{"a":"}{"}})"
    "\n"
    R"( {"id":3,"result":[1,2,{"b":null}]}  )"
    "\r\n\t"
    R"({"method":"eth_subscription","params":{"subscription":"0x9","result":"x\"}"}})";
const std::vector<std::string> kValues = {
    R"({"jsonrpc":"2.0","id":1,"result":"0x1"})",
    R"({"id":2,"result":{"a":"}{"}})",
    R"({"id":3,"result":[1,2,{"b":null}]})",
    R"({"method":"eth_subscription","params":{"subscription":"0x9","result":"x\"}"}})",
};

TEST(JsonStream, SameValuesWhereverTheInputIsCut) {
  // Both ends are included, so the first piece is empty once and so is the second.
  for (size_t cut = 0; cut <= kStream.size(); ++cut) {
    JsonStreamSplitter s(1 << 20);
    base::Error err;
    auto got = Split(s, std::string_view(kStream).substr(0, cut), &err);
    ASSERT_FALSE(err) << cut;
    auto rest = Split(s, std::string_view(kStream).substr(cut), &err);
    ASSERT_FALSE(err) << cut;
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, kValues) << "cut at " << cut;
  }
  // One byte at a time.
  JsonStreamSplitter s(1 << 20);
  std::vector<std::string> got;
  for (char c : kStream) {
    base::Error err;
    auto part = Split(s, std::string_view(&c, 1), &err);
    ASSERT_FALSE(err);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, kValues);
}

TEST(JsonStream, InvalidInputStopsTheStream) {
  // The second and last inputs begin with a complete value; what fails there is the character
  // after it, which cannot start another value.
  for (const char* bad :
       {R"({"id":1,})", R"({"id":1}})", "\x01", R"({"a":tru})", R"({"a":1}/*comment*/)"}) {
    JsonStreamSplitter s(1 << 20);
    base::Error err;
    Split(s, bad, &err);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Message().starts_with("invalid JSON in stream: ")) << err.Message();
    // The stream stays failed.
    Split(s, R"({"id":2})", &err);
    EXPECT_TRUE(err);
  }
}

TEST(JsonStream, ValueOverTheLimit) {
  JsonStreamSplitter s(32);
  base::Error err;
  // 32 bytes pass, even in pieces.
  std::string fits = R"({"id":1,"result":"0123456789ab"})";
  ASSERT_EQ(fits.size(), 32u);
  EXPECT_EQ(Split(s, fits.substr(0, 10), &err).size(), 0u);
  EXPECT_EQ(Split(s, fits.substr(10), &err).size(), 1u);
  ASSERT_FALSE(err);
  // 33 bytes fail, though the value never completes in one piece.
  Split(s, R"({"id":1,"result":"0123456789)", &err);
  // 28 bytes so far, within the limit only because the count restarted after the previous value.
  // The next 5 make 33.
  ASSERT_FALSE(err);
  Split(s, R"(abc"})", &err);
  EXPECT_EQ(err.Message(), "message larger than 32 bytes");
  // An endless run of blanks counts too.
  JsonStreamSplitter blanks(32);
  Split(blanks, std::string(40, ' '), &err);
  EXPECT_EQ(err.Message(), "message larger than 32 bytes");
}

}  // namespace
}  // namespace rpc
