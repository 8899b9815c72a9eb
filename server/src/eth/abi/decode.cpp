/*
 * Turns ABI-encoded bytes back into named values. Each public function first makes the checks that
 * belong to its source, such as the selector of call data or the topic count of a log. They then
 * share DecodeInto, which takes one 32-byte head word per parameter and hands it to DecodeWord for
 * a static type or to DecodeDynamic for bytes and string. Logs also read their indexed fields from
 * topics through DecodeWord and merge both sources in declaration order. The first failure ends
 * the work, and its error is returned instead of a partial result.
 */
#include "eth/abi/decode.h"

#include <fmt/format.h>

#include <string>

#include "eth/abi/words.h"

namespace eth::abi {
namespace {

using internal::kWord;

// The value of a static type from its word, or the reason it is not one.
base::Result<Value> DecodeWord(const Type& type, const uint8_t* w) {
  // The caller must have made sure that 32 bytes can be read at w. Addresses, uints and bools sit
  // at the end of the word, fixed bytes at its start.
  switch (type.kind) {
    case Kind::kAddress:
      if (!internal::AllZero(w, kWord - Address::kSize)) {
        return base::Error("the upper 12 bytes of an address word are not zero");
      }
      return Value(Address::RightAligned(BytesView(w, kWord)));
    case Kind::kUint: {
      // The size is in bits here but in bytes for kFixedBytes. For uint8, n is 1: the first 31
      // bytes must be zero and the value is read at w + 31. For uint256 no bytes are left to
      // check.
      size_t n = type.size / 8;
      if (!internal::AllZero(w, kWord - n)) {
        return base::Errorf("the value does not fit in {}", type.Canonical());
      }
      return Value(internal::GetUint(w + kWord - n, n));
    }
    case Kind::kBool:
      if (!internal::AllZero(w, kWord - 1) || w[kWord - 1] > 1) {
        return base::Error("a bool word is neither 0 nor 1");
      }
      return Value(w[kWord - 1] == 1);
    case Kind::kFixedBytes:
      if (!internal::AllZero(w + type.size, kWord - type.size)) {
        return base::Errorf("the bytes after the first {} are not zero", type.size);
      }
      return Value(BytesN{Bytes(w, w + type.size)});
    case Kind::kBytes:
    case Kind::kString:
      break;
  }
  return base::Error("not a static type");
}

// The content of a dynamic value whose head word is at `head`.
base::Result<Value> DecodeDynamic(const Type& type, BytesView data, size_t head) {
  // DecodeInto has already checked that the whole head word lies inside the data.
  uint64_t offset = 0;
  if (!internal::GetUint64(data.data() + head, offset)) {
    return base::Error("the offset is wider than 64 bits");
  }
  // The order matters: the subtraction is unsigned and would wrap if the offset were past the end.
  // In 64 bytes of data, offset 32 leaves just the length word and passes, while offset 40 leaves
  // 24 bytes and fails.
  if (offset > data.size() || data.size() - offset < kWord) {
    return base::Errorf("the offset {} points outside the {} bytes of data", offset, data.size());
  }
  uint64_t length = 0;
  if (!internal::GetUint64(data.data() + offset, length)) {
    return base::Error("the length is wider than 64 bits");
  }
  size_t start = static_cast<size_t>(offset) + kWord;
  // The check above keeps start within the data, so this cannot wrap, and comparing with the
  // remainder avoids a sum that a huge length could overflow. With 96 bytes and offset 32, start
  // is 64 and a length up to 32 passes.
  if (length > data.size() - start) {
    return base::Errorf("the length {} at offset {} runs past the {} bytes of data", length, offset,
                        data.size());
  }
  const uint8_t* p = data.data() + start;
  if (type.kind == Kind::kString) {
    return Value(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length)));
  }
  return Value(Bytes(p, p + length));
}

// Decodes `params` from `data`; `role` and `context` ("" or "getRelay: ")
// make the labels of error messages.
base::Error DecodeInto(NamedValues& out, const Params& params, BytesView data,
                       std::string_view role, std::string_view context) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    auto fail = [&](std::string_view why) {
      return base::Errorf("abi: {}{} ({}): {}", context, internal::Label(role, i, p),
                          p.type.Canonical(), why);
    };
    // Each supported type takes exactly one head word, so parameter 2 is at byte 64. Offsets count
    // from the start of data, so anything in front of the arguments must be cut off by the caller.
    size_t head = kWord * i;
    if (data.size() < head + kWord) {
      return fail(fmt::format("{} bytes of data end before its head word", data.size()));
    }
    auto v = p.type.IsDynamic() ? DecodeDynamic(p.type, data, head)
                                : DecodeWord(p.type, data.data() + head);
    if (!v.ok()) return fail(v.err.Message());
    // Both lists grow together, and only after a successful decode, so an index means the same
    // parameter in each.
    out.names.push_back(p.name);
    out.values.push_back(std::move(v.value()));
  }
  return {};
}

// Go's %+v of a byte slice: the bytes in decimal, separated by spaces, in
// brackets.
std::string BracketedDecimal(BytesView data) {
  // The bytes 0x01 0xff give "[1 255]", and empty data gives "[]".
  std::string s = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(data[i]);
  }
  s += ']';
  return s;
}

// The checks on return and log data before decoding.
base::Error CheckFormat(BytesView data) {
  // Empty data needs its own test, because 0 is a multiple of 32 and would pass the next one.
  if (data.empty()) return base::Error("abi: unmarshalling empty output");
  if (data.size() % kWord != 0) {
    // The format has brackets of its own around those of BracketedDecimal, so the bytes come out
    // as "[[1 2 3]]".
    return base::Errorf("abi: improperly formatted output: {} - Bytes: [{}]",
                        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                        BracketedDecimal(data));
  }
  return {};
}

}  // namespace

base::Result<NamedValues> DecodeArguments(const Params& params, BytesView data) {
  NamedValues out;
  if (auto e = DecodeInto(out, params, data, "argument", "")) return e;
  return out;
}

base::Result<NamedValues> UnpackOutputs(const Function& fn, BytesView data) {
  NamedValues out;
  // Returning before the format check lets a function without outputs succeed on empty data, and
  // on any other data, which is ignored.
  if (fn.outputs.empty()) return out;
  if (auto e = CheckFormat(data)) return e;
  if (auto e = DecodeInto(out, fn.outputs, data, "output", fn.name + ": ")) return e;
  return out;
}

base::Result<NamedValues> UnpackCall(const Function& fn, BytesView calldata) {
  FixedBytes<4> selector = fn.Selector();
  // The size is tested first because std::equal takes its length from the selector and would read
  // past shorter call data.
  if (calldata.size() < selector.size() ||
      !std::equal(selector.bytes().begin(), selector.bytes().end(), calldata.begin())) {
    return base::Errorf("abi: call data does not start with the selector {} of {}", selector.Hex(),
                        fn.name);
  }
  NamedValues out;
  // The selector is cut off here so that offsets count from the first argument word.
  if (auto e = DecodeInto(out, fn.inputs, calldata.subspan(selector.size()), "argument",
                          fn.name + ": ")) {
    return e;
  }
  return out;
}

base::Result<NamedValues> DecodeLog(const Event& event, std::span<const Hash> topics,
                                    BytesView data) {
  // For an anonymous event the other overload does not look at the hash passed here, so none is
  // computed.
  return DecodeLog(event, event.anonymous ? Hash() : event.Topic(), topics, data);
}

base::Result<NamedValues> DecodeLog(const Event& event, const Hash& eventTopic,
                                    std::span<const Hash> topics, BytesView data) {
  const size_t first = event.anonymous ? 0 : 1;
  // A log without topics must be caught by the first test, or the subtraction would wrap. An event
  // with three indexed fields needs 4 topics, or 3 if it is anonymous.
  if (topics.size() < first || topics.size() - first != event.IndexedCount()) {
    return base::Error("topic/field count mismatch");
  }
  if (!event.anonymous && topics[0] != eventTopic) {
    return base::Errorf("abi: log topic 0 {} is not the topic of {}", topics[0].Hex(),
                        event.Signature());
  }

  // The data holds the non-indexed fields alone, with head words numbered among themselves, so
  // they are decoded as a parameter list of their own.
  Params data_params;
  for (const Param& p : event.inputs) {
    if (!p.indexed) data_params.push_back(p);
  }
  NamedValues unindexed;
  if (!data.empty() && !data_params.empty()) {
    if (auto e = CheckFormat(data)) return e;
    if (auto e = DecodeInto(unindexed, data_params, data, "field", event.name + ": ")) return e;
  }

  NamedValues out;
  // Topics and data advance separately. For fields a (indexed), b and c (indexed) of a named
  // event, a reads topic 1, b the first data value and c topic 2.
  size_t next_topic = first;
  size_t next_data = 0;
  for (size_t i = 0; i < event.inputs.size(); ++i) {
    const Param& p = event.inputs[i];
    out.names.push_back(p.name);
    if (!p.indexed) {
      // With a non-indexed field at hand, an empty list can only mean that the data was empty.
      // Each value is used once, so it can be moved out.
      out.values.push_back(unindexed.values.empty() ? ZeroValue(p.type)
                                                    : std::move(unindexed.values[next_data]));
      ++next_data;
      continue;
    }
    // The count check above guarantees that a topic is left for every indexed field.
    const Hash& topic = topics[next_topic++];
    if (p.type.IsDynamic()) {
      out.values.push_back(BytesN{topic.ToBytes()});
      continue;
    }
    auto v = DecodeWord(p.type, topic.data());
    if (!v.ok()) {
      return base::Errorf("abi: {}: {} ({}) in topic {}: {}", event.name,
                          internal::Label("field", i, p), p.type.Canonical(), next_topic - 1,
                          v.err.Message());
    }
    out.values.push_back(std::move(v.value()));
  }
  return out;
}

}  // namespace eth::abi
