// What the node sends us: a stream of JSON-RPC messages read in pieces of
// any size (ipc, stdio), single answers (http) and the node URL. Traps when
// cutting the stream differently changes the values read from it.

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/json_stream.h"
#include "rpc/jsonrpc.h"

namespace {

struct Read {
  std::vector<std::string> values;
  bool failed = false;
};

// Boost.JSON reads a number with a fraction or exponent (or an integer too
// wide for 64 bits) as a double, and the last bit of that double can depend on
// where the input was cut. No node answer carries such numbers (quantities are
// hex strings), so doubles are compared as "a double", not by value.
void BlurDoubles(boost::json::value& v) {
  if (v.is_double()) {
    v = "<double>";
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) BlurDoubles(e);
  } else if (v.is_object()) {
    for (auto& kv : v.as_object()) BlurDoubles(kv.value());
  }
}

// Feeds `data` in pieces of `piece` bytes (0: all at once).
Read Split(std::string_view data, size_t piece) {
  rpc::JsonStreamSplitter splitter(4096);
  Read out;
  auto sink = [&](boost::json::value v) {
    boost::json::value blurred = v;
    BlurDoubles(blurred);
    out.values.push_back(boost::json::serialize(blurred));
    rpc::ClassifyMessage(std::move(v));
  };
  if (piece == 0) piece = data.size() + 1;
  for (size_t at = 0; at < data.size() && !out.failed; at += piece) {
    out.failed = static_cast<bool>(splitter.Feed(data.substr(at, piece), sink));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  size_t piece = bytes[0] % 17 + 1;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  Read whole = Split(data, 0);
  Read cut = Split(data, piece);
  // A failure may be seen at another point, but the values read before it
  // are the same.
  if (whole.failed != cut.failed) std::abort();
  if (whole.values != cut.values) std::abort();

  bool ours = false;
  (void)rpc::HttpResponseOutcome(1, data, size_t{1} << 20, &ours);  // must not crash
  (void)rpc::ParseEndpoint(data);                                   // must not crash
  return 0;
}
