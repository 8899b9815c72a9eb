// Arbitrary bytes as what a client sends on one connection, read by the
// server's request reader in pieces of a size the first byte chooses, and
// again all at once. Nothing may crash or leak; each request is answered
// once at most (a request needs its own request line, so there are no more
// requests than "HTTP/" in the bytes), nothing is read after a refusal, and
// however the bytes are cut, the same requests come out. (Whether and when
// bytes that make no request are refused may depend on the cuts: the parser
// looks at a header in pieces only once it has all of it, and reads a chunk's
// size line as it comes.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_reader.h"

namespace {

struct Outcome {
  std::vector<std::string> requests;
  int refusal = 0;
};

Outcome Read(std::string_view bytes, size_t piece) {
  http::RequestReader reader(/*maxHeaderBytes=*/1024, /*maxBodyBytes=*/512);
  Outcome out;
  for (size_t at = 0; at < bytes.size() && !out.refusal; at += piece) {
    if (!reader.Feed(bytes.substr(at, piece))) {
      out.refusal = reader.RefusalStatus();
      break;
    }
    for (;;) {
      const auto event = reader.Next();
      if (event == http::RequestReader::Event::kNeedMore) break;
      if (event == http::RequestReader::Event::kRefused) {
        out.refusal = reader.RefusalStatus();
        if (reader.Next() != http::RequestReader::Event::kRefused) abort();
        break;
      }
      if (event == http::RequestReader::Event::kComplete) {
        http::Request r = reader.Take("peer");
        out.requests.push_back(r.method + " " + r.target + " " + r.proto + " " + r.body);
      }
    }
  }
  return out;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 32 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome cut = Read(bytes, piece);
  const Outcome whole = Read(bytes, bytes.size() + 1);
  if (cut.requests.size() > Count(bytes, "HTTP/")) abort();
  if (cut.requests != whole.requests) {
    fprintf(stderr,
            "http_request_fuzz: cut in pieces of %zu: %zu requests, refusal %d; whole: %zu, %d\n",
            piece, cut.requests.size(), cut.refusal, whole.requests.size(), whole.refusal);
    abort();
  }
  return 0;
}
