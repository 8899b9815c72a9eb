/*
 * Checks canonical header names, and lookup, order and replacement of fields under mixed-case
 * names.
 */
#include "http/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(CanonicalHeaderKey, RaisesWordStartsAndLowersTheRest) {
  // The doubled dash shows that each dash raises the letter after it, and the name with a blank
  // must come back untouched rather than half converted.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"ACCESS-CONTROL-ALLOW-ORIGIN", "Access-Control-Allow-Origin"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"bad header", "bad header"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Headers, NamesMatchWithoutCaseAndKeepTheirOrder) {
  Headers h;
  h.Add("x-one", "1");
  h.Add("Content-Type", "a");
  h.Add("X-ONE", "2");
  EXPECT_EQ(h.Get("x-One"), "1");
  EXPECT_THAT(h.Values("X-One"), ElementsAre("1", "2"));
  EXPECT_TRUE(h.Has("content-type"));
  // A mere prefix of a stored name is no match.
  EXPECT_FALSE(h.Has("content"));
  EXPECT_EQ(h.Get("missing"), "");

  // Set drops both earlier x-one fields and appends the new one, so Content-Type now comes first.
  h.Set("x-one", "3");
  EXPECT_THAT(h.Fields(), ElementsAre(Pair("Content-Type", "a"), Pair("X-One", "3")));
  h.Del("CONTENT-TYPE");
  EXPECT_THAT(h.Fields(), ElementsAre(Pair("X-One", "3")));
}

}  // namespace
}  // namespace http
