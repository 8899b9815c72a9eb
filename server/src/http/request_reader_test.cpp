/*
 * Drives a reader as a connection would: feed a piece, call Next until it needs more, and Take
 * each completed request. One case checks that the size of the pieces does not change the
 * requests, the other that the header limit counts the whole header rather than one piece.
 */
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "http/server.h"

namespace http {
namespace {

using Event = RequestReader::Event;

// The same requests come out however the bytes are cut.
TEST(RequestReader, PipelinedRequestsInPiecesOfAnySize) {
  const std::string bytes =
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "\r\nPOST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, bytes.size()}) {
    SCOPED_TRACE(piece);
    RequestReader reader(kMaxHeaderBytes, 1 << 20);
    std::vector<std::string> seen;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(std::string_view(bytes).substr(at, piece)));
      // One piece can finish several requests (the largest holds all three), so Next runs until it
      // needs more.
      for (Event e; (e = reader.Next()) != Event::kNeedMore;) {
        ASSERT_NE(e, Event::kRefused) << reader.RefusalStatus();
        if (e == Event::kComplete) {
          Request r = reader.Take("peer");
          seen.push_back(r.method + " " + r.target + " " + r.body);
        }
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a?x=1 ", "POST /b abc", "POST /c de"}));
  }
}

TEST(RequestReader, HeaderLimitHoldsAcrossPieces) {
  RequestReader reader(1024, 1 << 20);
  ASSERT_TRUE(reader.Feed("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_EQ(reader.Next(), Event::kNeedMore);
  Event e = Event::kNeedMore;
  for (int i = 0; i < 100 && e == Event::kNeedMore; ++i) {
    // The start is 25 bytes and each field 17, so the 59th field passes 1024 (25 + 59 * 17 =
    // 1028). A false Feed would leave e at kNeedMore, so the refusal has to come from Next.
    if (!reader.Feed("X-F: 0123456789\r\n")) break;
    e = reader.Next();
  }
  EXPECT_EQ(e, Event::kRefused);
  EXPECT_EQ(reader.RefusalStatus(), 431);
}

}  // namespace
}  // namespace http
