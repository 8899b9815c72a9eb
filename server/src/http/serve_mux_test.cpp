/*
 * Checks routing, the not-found reply, the aborts on bad registration and the header rules of
 * ResponseWriter, with no server or socket. Route builds a request from a path alone, and Answer
 * makes handlers that write their own name, so the body tells which one ran.
 */
#include "http/serve_mux.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Routes each test path through a mux and reports which handler answered.
std::string Route(const ServeMux& mux, const std::string& path) {
  ResponseWriter w;
  Request r;
  r.path = path;
  mux.ServeHTTP(w, r);
  return w.Status() == 404 ? "404" : w.Body();
}

Handler Answer(std::string name) {
  // The name is captured by value, as the handler outlives this call.
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

TEST(ServeMux, ExactPatternsMatchOnlyTheirPathAndSubtreesTheLongestPrefix) {
  ServeMux mux;
  mux.Handle("/relay", Answer("relay"));
  mux.Handle("/getaddr", Answer("getaddr"));
  mux.Handle("/static/", Answer("static"));
  mux.Handle("/static/img/", Answer("img"));
  mux.Handle("/static/img/logo", Answer("logo"));

  // "/static" lacks the slash its subtree pattern needs, so it gets a 404. "/static/img/logo/x" is
  // below an exact pattern, which covers nothing under it, so "/static/img/" answers.
  const std::pair<const char*, const char*> cases[] = {
      {"/relay", "relay"},
      {"/relay/", "404"},
      {"/relay/x", "404"},
      {"/relayx", "404"},
      {"/Relay", "404"},
      {"/getaddr", "getaddr"},
      {"/", "404"},
      {"", "404"},
      {"/static", "404"},
      {"/static/", "static"},
      {"/static/a/b", "static"},
      {"/static/img/x", "img"},
      {"/static/img/logo", "logo"},
      {"/static/img/logo/x", "img"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Route(mux, path), want) << path;
}

TEST(ServeMux, NotFoundReply) {
  ServeMux mux;
  ResponseWriter w;
  mux.ServeHTTP(w, Request{});
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMuxDeathTest, RegisteringAPatternTwiceAborts) {
  // This style runs the test binary anew for each death check instead of only forking, which suits
  // a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServeMux mux;
  mux.Handle("/relay", Answer("a"));
  // The abort happens in a child process, so the mux here is unchanged and the next check can use
  // it.
  EXPECT_DEATH(mux.Handle("/relay", Answer("b")), "multiple registrations for: /relay");
  EXPECT_DEATH(mux.Handle("relay", Answer("b")), "invalid pattern: relay");
}

TEST(ResponseWriter, HeadersAfterTheStatusAreNotSentAndTheFirstStatusCounts) {
  ResponseWriter w;
  w.Header().Set("A", "1");
  w.WriteHeader(201);
  // The first status, 201, has already settled the reply, so neither this 500 nor the later "B"
  // reaches it, while the body can still be written.
  w.WriteHeader(500);
  w.Header().Set("B", "2");
  w.Write("x");
  EXPECT_EQ(w.Status(), 201);
  EXPECT_TRUE(w.SentHeader().Has("A"));
  EXPECT_FALSE(w.SentHeader().Has("B"));
  EXPECT_EQ(w.Body(), "x");
}

}  // namespace
}  // namespace http
