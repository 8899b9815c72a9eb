// Arbitrary bytes as the return data of getRelay and canRelay and as RelayAdded
// and TransactionRelayed logs. Whatever decodes must re-encode, decode again
// to the same values, and, where the encoding is unique (static words,
// topics), re-encode to the very input.
//
// Input layout: byte 0 chooses the target (bits 0-1), whether the rest is
// read as "short words" (bit 2: each byte b stands for the 32-byte word of
// value b, 0xff for the all-ones word, so that valid offsets and lengths are
// easy to reach) and, for logs, whether topic 0 is the event's own (bit 3).
// For logs byte 1 gives the number of topics (mod 5); the topics come next,
// 32 bytes each, then the data.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "eth/abi/abi.h"

namespace {

using namespace eth;
using namespace eth::abi;

const Abi* hub = nullptr;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "abi_fuzz: %s\n", what);
  abort();
}

Bytes Expand(const uint8_t* p, size_t n, bool short_words) {
  if (!short_words) return Bytes(p, p + n);
  Bytes out;
  out.reserve(32 * n);
  for (size_t i = 0; i < n; ++i) {
    out.resize(out.size() + 32, p[i] == 0xff ? 0xff : 0);
    out.back() = p[i];
  }
  return out;
}

void CheckOutputs(const Function& fn, const Bytes& data) {
  auto out = UnpackOutputs(fn, data);
  if (!out.ok()) return;
  if (out.value().size() != fn.outputs.size()) Fail("wrong number of outputs");
  auto again = EncodeArguments(fn.outputs, out.value().values);
  if (!again.ok()) Fail("decoded outputs do not re-encode");
  auto back = UnpackOutputs(fn, again.value());
  if (!back.ok() || back.value().values != out.value().values) Fail("re-encoded outputs differ");
  // Head words of static values are unique encodings.
  for (size_t i = 0; i < fn.outputs.size(); ++i) {
    if (fn.outputs[i].type.IsDynamic()) continue;
    if (!std::equal(data.begin() + 32 * i, data.begin() + 32 * (i + 1),
                    again.value().begin() + 32 * i)) {
      Fail("a static word re-encodes differently");
    }
  }
}

void CheckLog(const Event& ev, const uint8_t* p, size_t n, bool short_words, bool own_topic) {
  if (n < 1) return;
  size_t count = p[0] % 5;
  ++p;
  --n;
  std::vector<Hash> topics;
  for (size_t i = 0; i < count; ++i) {
    if (i == 0 && own_topic) {
      topics.push_back(ev.Topic());
      continue;
    }
    if (n < 32) return;
    topics.push_back(Hash::RightAligned(BytesView(p, 32)));
    p += 32;
    n -= 32;
  }
  Bytes data = Expand(p, n, short_words);
  auto out = DecodeLog(ev, topics, data);
  if (!out.ok()) return;
  auto again = EncodeLog(ev, out.value().values);
  if (!again.ok()) Fail("decoded fields do not re-encode");
  if (again.value().topics != topics) Fail("topics re-encode differently");
  auto back = DecodeLog(ev, again.value().topics, again.value().data);
  if (!back.ok() || back.value().values != out.value().values) Fail("re-encoded log differs");
  if (data.empty()) return;  // the fields kept their zero values
  size_t word = 0;
  for (const Param& f : ev.inputs) {
    if (f.indexed) continue;
    if (!f.type.IsDynamic() && !std::equal(data.begin() + 32 * word, data.begin() + 32 * (word + 1),
                                           again.value().data.begin() + 32 * word)) {
      Fail("a static data word re-encodes differently");
    }
    ++word;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream in(QUENVAR_HUB_ABI_PATH);
  std::stringstream ss;
  ss << in.rdbuf();
  auto abi = ParseAbi(ss.str());
  if (!abi.ok()) Fail("cannot parse the hub ABI");
  hub = new Abi(std::move(abi.value()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  if (n < 1) return 0;
  const uint8_t mode = p[0];
  const bool short_words = mode & 4;
  const bool own_topic = mode & 8;
  switch (mode & 3) {
    case 0:
      CheckOutputs(*hub->FindFunction("getRelay"), Expand(p + 1, n - 1, short_words));
      break;
    case 1:
      CheckOutputs(*hub->FindFunction("canRelay"), Expand(p + 1, n - 1, short_words));
      break;
    case 2:
      CheckLog(*hub->FindEvent("RelayAdded"), p + 1, n - 1, short_words, own_topic);
      break;
    case 3:
      CheckLog(*hub->FindEvent("TransactionRelayed"), p + 1, n - 1, short_words, own_topic);
      break;
  }
  return 0;
}
