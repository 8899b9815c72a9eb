/*
 * Lays out values as 32-byte ABI words for argument lists, call data, event data and topics.
 * EncodeInto does the main work: it checks all the arguments, grows the output once, then writes a
 * head word for each and a tail for each dynamic one. Pack puts a selector in front of that, and
 * EncodeLog divides an event's fields between topics and data. PutStatic and DynamicContent rely
 * on CheckValue having accepted the value, so it has to run before them on any new path.
 */
#include "eth/abi/encode.h"

#include <algorithm>
#include <cstring>

#include "eth/abi/words.h"
#include "eth/keccak.h"

namespace eth::abi {
namespace {

using internal::kWord;

// Rounds up to whole words: 0 stays 0, 1 and 32 give 32, and 33 gives 64.
size_t PaddedSize(size_t n) {
  return (n + kWord - 1) / kWord * kWord;
}

// The word of a static value that fits its type, into 32 zero bytes.
void PutStatic(uint8_t* word, const Type& type, const Value& v) {
  // Only the value's own bytes are written, so the rest of the word has to be zero beforehand.
  // Addresses, uints and bools go to the end of the word, fixed bytes to its start.
  switch (type.kind) {
    case Kind::kAddress: {
      const auto& a = std::get<Address>(v);
      std::memcpy(word + kWord - Address::kSize, a.data(), Address::kSize);
      break;
    }
    case Kind::kUint:
      internal::PutUint(word, std::get<BigInt>(v));
      break;
    case Kind::kBool:
      word[kWord - 1] = std::get<bool>(v) ? 1 : 0;
      break;
    case Kind::kFixedBytes: {
      const Bytes& b = std::get<BytesN>(v).bytes;
      std::copy(b.begin(), b.end(), word);
      break;
    }
    case Kind::kBytes:
    case Kind::kString:
      break;
  }
}

// The view does not own the bytes, so v must outlive it. A value that is neither a string nor
// Bytes makes std::get throw.
BytesView DynamicContent(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return AsBytes(*s);
  return std::get<Bytes>(v);
}

// Appends the encoding of the arguments to `out`; offsets count from where
// the encoding starts. `context` ("" or "relayCall: ") leads error messages.
base::Error EncodeInto(Bytes& out, const Params& params, const std::vector<const Value*>& args,
                       std::string_view context) {
  if (args.size() != params.size()) {
    return base::Errorf("abi: {}wrong number of arguments: got {}, want {}", context, args.size(),
                        params.size());
  }
  // The first pass checks every argument and adds up the tails before the output is touched, so a
  // failure leaves it as it was. A 5-byte string adds 64, its length word and one padded word; an
  // empty one adds 32.
  size_t tail_size = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto e = CheckValue(params[i].type, *args[i])) {
      return base::Errorf("abi: {}{}: {}", context, internal::Label("argument", i, params[i]),
                          e.Message());
    }
    if (params[i].type.IsDynamic())
      tail_size += kWord + PaddedSize(DynamicContent(*args[i]).size());
  }
  // The output may already hold a selector, in which case start is 4 and the offsets written below
  // still leave it out.
  const size_t start = out.size();
  const size_t head_size = kWord * params.size();
  // The single resize supplies the zeros that PutStatic and the padding need, and no later growth
  // can invalidate the head pointers.
  out.resize(start + head_size + tail_size, 0);
  size_t tail = head_size;  // relative to start
  for (size_t i = 0; i < params.size(); ++i) {
    uint8_t* head = out.data() + start + kWord * i;
    if (!params[i].type.IsDynamic()) {
      PutStatic(head, params[i].type, *args[i]);
      continue;
    }
    BytesView content = DynamicContent(*args[i]);
    // For a uint256 and the string "hello" the heads take 64 bytes, so the second head holds 64,
    // the length 5 is written at 64 and the text at 96, for 128 bytes in all.
    internal::PutUint64(head, tail);
    internal::PutUint64(out.data() + start + tail, content.size());
    std::copy(content.begin(), content.end(),
              out.begin() + static_cast<ptrdiff_t>(start + tail + kWord));
    tail += kWord + PaddedSize(content.size());
  }
  return {};
}

// The pointers refer to the caller's vector, which must stay alive and unchanged while they are
// used. They let EncodeLog pass a selection of fields without copying values.
std::vector<const Value*> Pointers(const std::vector<Value>& values) {
  std::vector<const Value*> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(&v);
  return out;
}

}  // namespace

base::Result<Bytes> EncodeArguments(const Params& params, const std::vector<Value>& args) {
  Bytes out;
  if (auto e = EncodeInto(out, params, Pointers(args), "")) return e;
  return out;
}

base::Result<Bytes> Pack(const Function& fn, const std::vector<Value>& args) {
  return Pack(fn, fn.Selector(), args);
}

// Takes a selector worked out beforehand, so repeated calls need not derive it from the signature
// again. It is not compared with the function's own.
base::Result<Bytes> Pack(const Function& fn, const FixedBytes<4>& selector,
                         const std::vector<Value>& args) {
  Bytes out(selector.data(), selector.data() + selector.size());
  if (auto e = EncodeInto(out, fn.inputs, Pointers(args), fn.name + ": ")) return e;
  return out;
}

base::Result<Hash> EncodeTopic(const Type& type, const Value& v) {
  if (auto e = CheckValue(type, v)) return base::Errorf("abi: topic: {}", e.Message());
  // The hash covers the raw content alone, without a length word or padding, and the original
  // value cannot be read back from it.
  if (type.IsDynamic()) return Keccak256(DynamicContent(v));
  Hash h;
  PutStatic(h.data(), type, v);
  return h;
}

Hash AddressTopic(const Address& a) {
  return Hash::RightAligned(a);
}

base::Result<EncodedLog> EncodeLog(const Event& event, const std::vector<Value>& fields) {
  if (fields.size() != event.inputs.size()) {
    return base::Errorf("abi: {}: wrong number of fields: got {}, want {}", event.name,
                        fields.size(), event.inputs.size());
  }
  // All fields are checked before the log is built, so errors name the field by its place in the
  // event and value() on a topic below cannot meet a type error.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (auto e = CheckValue(event.inputs[i].type, fields[i])) {
      return base::Errorf("abi: {}: {}: {}", event.name,
                          internal::Label("field", i, event.inputs[i]), e.Message());
    }
  }
  EncodedLog log;
  // The event's own topic must go in first, as DecodeLog expects the indexed fields of a named
  // event from topic 1 on.
  if (!event.anonymous) log.topics.push_back(event.Topic());
  Params data_params;
  std::vector<const Value*> data_values;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Param& p = event.inputs[i];
    if (p.indexed) {
      log.topics.push_back(EncodeTopic(p.type, fields[i]).value());  // checked above
    } else {
      // Both lists grow in step, since EncodeInto pairs them by index. With a (indexed), a uint256
      // b and a string c, the data starts with b in word 0 and the offset 64 for c in word 1.
      data_params.push_back(p);
      data_values.push_back(&fields[i]);
    }
  }
  if (auto e = EncodeInto(log.data, data_params, data_values, event.name + ": ")) return e;
  return log;
}

}  // namespace eth::abi
