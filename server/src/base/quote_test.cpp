#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintableUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"a NUL byte", std::string("a\0b", 3), "\"a\\x00b\""},
      {"valid two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"stray continuation byte", "\x80", "\"\\x80\""},
      {"cut sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"overlong form of NUL", "\xc0\x80", "\"\\xc0\\x80\""},
      {"overlong three-byte form", "\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"lead byte above 0xF4", "\xf5\x80\x80", "\"\\xf5\\x80\\x80\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
