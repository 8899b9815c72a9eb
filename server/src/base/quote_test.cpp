/*
 * Pins the exact output of the three escaping functions, mostly through tables of input and wanted
 * text. Each case carries a name that is printed when it fails, since one loop runs the whole
 * table. The log text cases are also held to general rules about their bytes and, with a large
 * input, to a bound on size.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintableUtf8) {
  struct Case {
    const char* name;
    // A std::string built with an explicit length can hold a NUL; from a bare literal "a\0b" only
    // the "a" would arrive.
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

// Whatever a client or a node sends, the log text is one line: no byte
// below 0x20, no DEL, no invalid UTF-8, no C1 control, every backslash an
// escape; and it is cut at the bound on a character boundary.
TEST(LogText, EscapesAndBoundsOutsideText) {
  struct Case {
    const char* name;
    std::string in;
    // Counts input bytes, not output: three newlines with a bound of 2 give two escapes, four
    // characters, before the note.
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", "0xa9059cbb", 1024, "0xa9059cbb"},
      {"quotes stay, backslashes escaped", "a\"b\\c", 1024, "a\"b\\\\c"},
      {"a forged line", "0x12\n2026/12/25 20:00:00 main.cpp:1: Quenvar stopped.", 1024,
       "0x12\\n2026/12/25 20:00:00 main.cpp:1: Quenvar stopped."},
      {"CR, tab, named controls", "\r\t\a\b\f\v", 1024, "\\r\\t\\a\\b\\f\\v"},
      {"ANSI escape, NUL, DEL", std::string("\x1b[31mred\0\x7f", 10), 1024,
       "\\x1b[31mred\\x00\\x7f"},
      {"C1 control (CSI) as UTF-8",
       "\xc2\x9b"
       "2J",
       1024,
       "\\xc2\\x9b"
       "2J"},
      {"the character after C1 stays", "\xc2\xa0", 1024, "\xc2\xa0"},
      {"valid UTF-8 stays", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", 1024,
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"invalid UTF-8", "\xff\xc0\x80\xed\xa0\x80", 1024, "\\xff\\xc0\\x80\\xed\\xa0\\x80"},
      {"cut at the bound", std::string(2000, 'x'), 1024,
       std::string(1024, 'x') + "... (976 more bytes)"},
      {"cut never splits a character",
       "ab\xe2\x82\xac"
       "cd",
       4, "ab... (5 more bytes)"},
      {"the bound counts input bytes", "\n\n\n", 2, "\\n\\n... (1 more bytes)"},
      {"empty", "", 1024, ""},
  };
  for (const auto& c : cases) {
    const std::string got = LogText(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    // Checked on the result itself, so a control byte slipped into a wanted text fails too.
    for (char ch : got) {
      // Where char is signed, a byte such as 0xc3 would compare as negative and fail the test
      // below.
      auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << c.name << ": byte " << int(b);
    }
  }
  // A megabyte of hostile bytes becomes a bounded text.
  std::string hostile;
  // Runs through all 256 byte values 4096 times, so the input mixes controls, stray continuation
  // bytes and lead bytes.
  for (int i = 0; i < (1 << 20); ++i) hostile.push_back(static_cast<char>(i % 256));
  // One input byte becomes at most four output bytes (\xNN), so the 1024 kept give at most 4096;
  // the 32 leave room for the note, here "... (1047552 more bytes)" with 24 characters.
  EXPECT_LE(LogText(hostile).size(), 4 * kMaxLogTextBytes + 32);
}

TEST(OneLine, EscapesOnlyControlBytes) {
  // The lone 0xff is invalid UTF-8 and still passes unchanged, as do the quotes and the backslash.
  EXPECT_EQ(OneLine("Wrong hub address.\nRelay \"x\" \\ \xff"),
            "Wrong hub address.\\nRelay \"x\" \\ \xff");
  EXPECT_EQ(OneLine(std::string("a\0\x1b\x7f", 4)), "a\\x00\\x1b\\x7f");
}

}  // namespace
}  // namespace base
