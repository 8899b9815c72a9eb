/*
 * Checks both naming functions against tables of inputs and expected names, including underscores,
 * leading digits, keywords and names with nothing usable left.
 */
#include "names.h"

#include <gtest/gtest.h>

namespace abigen {
namespace {

TEST(Names, Capitalise) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"relayCall", "RelayCall"},
      {"getRelay", "GetRelay"},
      {"url", "Url"},
      {"unstake_delay", "UnstakeDelay"},
      {"_owner", "Owner"},
      {"a__b", "AB"},
      {"2fa", "V2fa"},
      {"", ""},
      {"$", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(Capitalise(c.in), c.want) << c.in;
}

TEST(Names, ParamName) {
  struct Case {
    const char* in;
    size_t index;
    const char* want;
  } cases[] = {
      {"relay", 0, "relay"}, {"", 3, "arg3"},        {"new", 0, "new_"},   {"delete", 1, "delete_"},
      {"opts", 0, "opts_"},  {"sink", 0, "sink_"},   {"_from", 0, "from"}, {"__", 2, "arg2"},
      {"1st", 0, "arg1st"},  {"class", 0, "class_"},
  };
  // The index shows only when the name is used up: "__" at 2 gives "arg2", but "1st" at 0 gives
  // "arg1st".
  for (const auto& c : cases) EXPECT_EQ(ParamName(c.in, c.index), c.want) << c.in;
}

}  // namespace
}  // namespace abigen
