/*
 * Feeds argument lists to the flag parser and compares the values behind the returned pointers,
 * the leftover arguments, the error text and the usage text. Most tests walk a table, and each row
 * builds its own set of seven flags, so no value carries over from the row before. The pointers
 * are obtained once, before parsing, and read afterwards, which works because the set keeps each
 * value in place. Paths that end the process run as death tests, through small helpers that build
 * their flags inside the child.
 */
#include "utils/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace utils {
namespace {

// A set shaped like the daemon's: each kind of flag, defaults zero and not.
struct Flags {
  // Must stay the first member: members are initialized in the order of declaration, and the
  // initializers below call into this set.
  FlagSet set{"relay"};
  // A default other than zero lets a test tell an untouched flag from one parsed as 0.
  const int64_t* fee = set.Int64("Fee", 70, "Relay's per transaction fee");
  const uint64_t* gas_limit = set.Uint64("GasLimit", 100000, "Relay's gas limit per transaction");
  const uint64_t* rate = set.Uint64("Rate", 0, "blocks");
  // The trailing blank of this help text shows up in kUsage as two blanks before the default.
  const std::string* url = set.String("Url", "http://localhost:8090", "Relay server's url ");
  const std::string* port = set.String("Port", "", "Relay server's port");
  const bool* short_sleep = set.Bool("ShortSleep", false, "short");
  const bool* dev_mode = set.Bool("DevMode", true, "dev");

  // Takes a vector so that callers can pass a braced list, and keeps it alive while the parser
  // reads it through a span.
  base::Error Parse(std::vector<std::string> args) { return set.Parse(args); }
};

TEST(FlagSet, DefaultsWithoutArguments) {
  Flags f;
  // An error object counts as true when it holds a failure, so EXPECT_FALSE here means that the
  // parse succeeded.
  EXPECT_FALSE(f.Parse({}));
  EXPECT_EQ(*f.fee, 70);
  EXPECT_EQ(*f.gas_limit, 100000u);
  EXPECT_EQ(*f.url, "http://localhost:8090");
  EXPECT_EQ(*f.port, "");
  EXPECT_FALSE(*f.short_sleep);
  EXPECT_TRUE(*f.dev_mode);
  EXPECT_TRUE(f.set.Args().empty());
  // Holding a default does not count as being set.
  EXPECT_FALSE(f.set.IsSet("Fee"));
}

TEST(FlagSet, EveryFormSetsTheValue) {
  // A row names the expected value of both flags, so a row that passes just one of them also
  // checks that the other kept its default, 70 or the empty string.
  struct Case {
    std::vector<std::string> args;
    int64_t fee;
    std::string port;
  } cases[] = {
      {{"-Fee", "5", "-Port", "9000"}, 5, "9000"},
      {{"-Fee=5", "-Port=9000"}, 5, "9000"},
      {{"--Fee", "5", "--Port", "9000"}, 5, "9000"},
      {{"--Fee=5", "--Port=9000"}, 5, "9000"},
      {{"-Port="}, 70, ""},                 // empty text after "="
      {{"-Port=a=b"}, 70, "a=b"},           // only the first "=" splits
      {{"-Port", "-Fee"}, 70, "-Fee"},      // a value may look like a flag
      {{"-Fee", "1", "-Fee", "2"}, 2, ""},  // the last one wins
      {{"-Fee", "-9223372036854775808"}, INT64_MIN, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    EXPECT_FALSE(f.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.fee, c.fee) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.port, c.port) << testing::PrintToString(c.args);
  }
}

// Runs each row twice, once as "-Fee" "-7" and once as "-Fee=-7". The first form also shows that a
// value with a leading minus is taken as the value and not as the next flag.
TEST(FlagSet, IntegerSyntax) {
  struct Case {
    std::string flag;
    std::string value;
    // A row compares only the column that belongs to its flag; the other holds a filler 0, as both
    // do in a rejected row.
    int64_t want_signed;     // for "Fee"
    uint64_t want_unsigned;  // for "GasLimit"
    const char* error;       // nullptr: accepted
  } cases[] = {
      {"Fee", "010", 8, 0, nullptr},
      {"Fee", "0x10", 16, 0, nullptr},
      {"Fee", "0X1f", 31, 0, nullptr},
      {"Fee", "0", 0, 0, nullptr},
      {"Fee", "+7", 7, 0, nullptr},
      {"Fee", "-7", -7, 0, nullptr},
      {"Fee", "-0x10", -16, 0, nullptr},
      {"Fee", "-010", -8, 0, nullptr},
      {"Fee", "9223372036854775807", INT64_MAX, 0, nullptr},
      {"Fee", "9223372036854775808", 0, 0, "value out of range"},
      {"Fee", "-9223372036854775809", 0, 0, "value out of range"},
      {"Fee", "", 0, 0, "parse error"},
      {"Fee", "x", 0, 0, "parse error"},
      {"Fee", "08", 0, 0, "parse error"},
      {"Fee", "0x", 0, 0, "parse error"},
      {"Fee", "1.5", 0, 0, "parse error"},
      {"Fee", " 1", 0, 0, "parse error"},
      {"Fee", "1_000", 0, 0, "parse error"},
      {"Fee", "--1", 0, 0, "parse error"},
      {"GasLimit", "18446744073709551615", 0, UINT64_MAX, nullptr},
      {"GasLimit", "0xffffffffffffffff", 0, UINT64_MAX, nullptr},
      {"GasLimit", "01777777777777777777777", 0, UINT64_MAX, nullptr},
      {"GasLimit", "010", 0, 8, nullptr},
      {"GasLimit", "18446744073709551616", 0, 0, "value out of range"},
      {"GasLimit", "0x10000000000000000", 0, 0, "value out of range"},
      {"GasLimit", "-1", 0, 0, "parse error"},
      {"GasLimit", "+1", 0, 0, "parse error"},
      {"GasLimit", "-0", 0, 0, "parse error"},
  };
  // The rows sit on both sides of each limit: 9223372036854775807 is accepted and one more is out
  // of range. In octal, a 1 followed by 21 sevens is 1 + 21 * 3 = 64 one bits, the largest
  // unsigned value. "08" is a parse error because the leading 0 selects octal, which has no digit
  // 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.value);
    for (bool with_equals : {false, true}) {
      Flags f;
      // With an empty value the two-argument form passes "-Fee" and "", which is a parse error; an
      // argument that is present but empty is not a missing one.
      std::vector<std::string> args = with_equals
                                          ? std::vector<std::string>{"-" + c.flag + "=" + c.value}
                                          : std::vector<std::string>{"-" + c.flag, c.value};
      base::Error err = f.Parse(args);
      if (c.error) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(),
                  fmt::format("invalid value \"{}\" for flag -{}: {}", c.value, c.flag, c.error));
        EXPECT_EQ(*f.fee, 70);  // a rejected value leaves the default
        EXPECT_EQ(*f.gas_limit, 100000u);
      } else {
        // ASSERT leaves the test at once, so an unexpected error is not followed by comparisons of
        // values that were not set.
        ASSERT_FALSE(err) << err.Message();
        if (c.flag == "Fee") {
          EXPECT_EQ(*f.fee, c.want_signed);
        } else {
          EXPECT_EQ(*f.gas_limit, c.want_unsigned);
        }
      }
    }
  }
}

TEST(FlagSet, BooleanForms) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-ShortSleep"}, true, {}},
      {{"--ShortSleep"}, true, {}},
      {{"-ShortSleep=true"}, true, {}},
      {{"-ShortSleep=false"}, false, {}},
      {{"-ShortSleep=1"}, true, {}},
      {{"-ShortSleep=0"}, false, {}},
      {{"-ShortSleep=t"}, true, {}},
      {{"-ShortSleep=F"}, false, {}},
      {{"-ShortSleep=TRUE"}, true, {}},
      {{"-ShortSleep=True"}, true, {}},
      {{"-ShortSleep=FALSE"}, false, {}},
      {{"-ShortSleep=False"}, false, {}},
      // A boolean never takes the next argument: "false" is the first non-flag.
      {{"-ShortSleep", "false", "-Fee", "1"}, true, {"false", "-Fee", "1"}},
  };
  for (const auto& c : cases) {
    Flags f;
    ASSERT_FALSE(f.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.short_sleep, c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(f.set.Args(), c.rest);
    // The last row has "-Fee" "1" behind the point where parsing stops, so the fee must still be
    // the default there.
    EXPECT_EQ(*f.fee, 70);
  }
  Flags f;
  // ShortSleep starts out false, so its false rows would pass even if the value were ignored.
  // DevMode starts out true and shows that "=false" is really stored.
  ASSERT_FALSE(f.Parse({"-DevMode=false"}));
  EXPECT_FALSE(*f.dev_mode);
  // The empty entry builds "-ShortSleep=", an error for a boolean although "-Port=" is a valid
  // empty string. "tRUE" fails because just the listed spellings count, not any mix of case.
  for (const char* bad : {"yes", "", "tRUE", "2"}) {
    Flags g;
    base::Error err = g.Parse({std::string("-ShortSleep=") + bad});
    EXPECT_EQ(err.Message(),
              fmt::format("invalid boolean value \"{}\" for -ShortSleep: parse error", bad));
  }
}

// Once "--" has stopped the parse, a second "--" is ordinary text and stays in the rest. An empty
// argument is no flag either: it stops the parse and is kept.
TEST(FlagSet, StopsAtFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    int64_t fee;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-Fee", "1", "extra", "-Fee", "2"}, 1, {"extra", "-Fee", "2"}},
      {{"-", "-Fee", "2"}, 70, {"-", "-Fee", "2"}},  // a lone "-" is no flag
      {{"--", "-Fee", "2"}, 70, {"-Fee", "2"}},      // "--" is consumed
      {{"-Fee=3", "--", "--"}, 3, {"--"}},
      {{"-Fee=3", "--"}, 3, {}},
      {{"-Fee=3", ""}, 3, {""}},
  };
  for (const auto& c : cases) {
    Flags f;
    ASSERT_FALSE(f.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.fee, c.fee) << testing::PrintToString(c.args);
    EXPECT_EQ(f.set.Args(), c.rest) << testing::PrintToString(c.args);
    // This shortcut needs rows that never pass the default itself: "-Fee" "70" would set the flag
    // and yet compare equal to 70.
    EXPECT_EQ(f.set.IsSet("Fee"), c.fee != 70);
  }
}

// An undefined flag is reported by name with a single dash, so "--Foo=1" gives "-Foo", while a
// syntax error repeats the argument as typed, as in "--=1".
TEST(FlagSet, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-Foo"}, "flag provided but not defined: -Foo"},
      {{"--Foo=1"}, "flag provided but not defined: -Foo"},
      {{"-fee", "1"}, "flag provided but not defined: -fee"},  // names are case-sensitive
      {{"-Fee", "1", "-Foo"}, "flag provided but not defined: -Foo"},
      {{"-Fee"}, "flag needs an argument: -Fee"},
      {{"-Port"}, "flag needs an argument: -Port"},
      {{"---Fee"}, "bad flag syntax: ---Fee"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-Fee", "1", "--h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    Flags f;
    base::Error err = f.Parse(c.args);
    EXPECT_EQ(err.Message(), c.message) << testing::PrintToString(c.args);
    // Ties the error's kind to its text: the rows with the help message, and no others, must count
    // as a request for help.
    EXPECT_EQ(IsHelpRequest(err), c.message == kFlagHelpRequested);
  }
  // A defined "help" flag is an ordinary flag.
  FlagSet set;
  const bool* help = set.Bool("help", false, "show help");
  // Parse takes a span, so the vector is spelled out here; the temporary lives until the call has
  // returned.
  EXPECT_FALSE(set.Parse(std::vector<std::string>{"-help"}));
  EXPECT_TRUE(*help);
}

// Also the expected output of the death tests below. The order is by name, not by definition.
// Rate, Port and ShortSleep have zero defaults and show none, and a string default appears in
// quotes.
const char kUsage[] =
    "Usage of relay:\n"
    "  -DevMode\n"
    "    \tdev (default true)\n"
    "  -Fee int\n"
    "    \tRelay's per transaction fee (default 70)\n"
    "  -GasLimit uint\n"
    "    \tRelay's gas limit per transaction (default 100000)\n"
    "  -Port string\n"
    "    \tRelay server's port\n"
    "  -Rate uint\n"
    "    \tblocks\n"
    "  -ShortSleep\n"
    "    \tshort\n"
    "  -Url string\n"
    "    \tRelay server's url  (default \"http://localhost:8090\")\n";

TEST(FlagSet, UsageListsEveryFlagInNameOrder) {
  Flags f;
  EXPECT_EQ(f.set.Usage(), kUsage);

  // A set without a name gets the bare header "Usage:".
  FlagSet other;
  other.Bool("v", false, "verbose");
  other.String("q", "a\"b", "two\nlines");
  // The one-letter boolean has its help on the same line after a tab, while the string flag, also
  // one letter long, moves it to the next line. A line break in the help is followed by the indent
  // again, and a quote inside a default is escaped.
  EXPECT_EQ(other.Usage(),
            "Usage:\n"
            "  -q string\n"
            "    \ttwo\n"
            "    \tlines (default \"a\\\"b\")\n"
            "  -v\tverbose\n");
}

// The flags are built inside the death test's statement, so the parse happens in the child.
// Returning normally would make EXPECT_EXIT fail.
void ParseAndExit(std::vector<std::string> args) {
  Flags f;
  f.set.ParseOrExit(args);
}

// A function of its own because the comma in the array's braces would split a macro argument. The
// program name is skipped, so "-help" is the one argument parsed.
void ParseArgvAndExit() {
  Flags f;
  const char* argv[] = {"prog", "-help"};
  f.set.ParseOrExit(2, argv);
}

TEST(FlagSetDeathTest, ParseOrExitPrintsMessageAndUsageWithStatusTwo) {
  // This style runs the test binary anew for each child instead of continuing from a bare fork. It
  // must be chosen before the first EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      ParseAndExit({"-Fee", "x"}), testing::ExitedWithCode(2),
      testing::StartsWith("invalid value \"x\" for flag -Fee: parse error\nUsage of relay:\n"));
  // Exact equality shows that a request for help prints the usage text with no message line before
  // it.
  EXPECT_EXIT(ParseArgvAndExit(), testing::ExitedWithCode(2), testing::StrEq(kUsage));
  EXPECT_EXIT(ParseAndExit({"-Foo"}), testing::ExitedWithCode(2),
              testing::StrEq(std::string("flag provided but not defined: -Foo\n") + kUsage));
  // Success returns normally with the values set.
  Flags f;
  // The count of 4 includes the program name. "010" is octal, hence the 8 below.
  const char* argv[] = {"prog", "-GasLimit", "010", "rest"};
  f.set.ParseOrExit(4, argv);
  EXPECT_EQ(*f.gas_limit, 8u);
  EXPECT_EQ(f.set.Args(), std::vector<std::string>{"rest"});
}

}  // namespace
}  // namespace utils
