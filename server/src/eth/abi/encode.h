#pragma once

#include <vector>

#include "base/error.h"
#include "eth/abi/model.h"
#include "eth/abi/value.h"
#include "eth/address.h"
#include "eth/bytes.h"

namespace eth::abi {

/// Encodes values against parameters: a head of one 32-byte word per value,
/// then the tails of the dynamic values in order. address and uint<N> are
/// right-aligned big-endian words, bool is 0 or 1, bytes<N> is left-aligned
/// and zero-filled; the head word of bytes and string is the offset of its
/// tail, counted from the start of the encoding, and the tail is a length
/// word and the content zero-filled to a multiple of 32 bytes.
///
/// A wrong number of values, or a value that does not fit its parameter (see
/// `Value`), is an error naming the parameter; nothing is returned then.
base::Result<Bytes> EncodeArguments(const Params& params, const std::vector<Value>& args);

/// The call data of a function: its selector, then its inputs encoded.
base::Result<Bytes> Pack(const Function& fn, const std::vector<Value>& args);
/// Pack with the function's selector as the caller worked it out once
/// (`fn.Selector()`), for a caller that packs calls of one function often.
base::Result<Bytes> Pack(const Function& fn, const FixedBytes<4>& selector,
                         const std::vector<Value>& args);

/// The topic of an indexed event field: the 32-byte word of a static value
/// (an address right-aligned), or the Keccak-256 hash of the content of a
/// bytes or string value.
base::Result<Hash> EncodeTopic(const Type& type, const Value& v);

/// An address right-aligned in 32 bytes: the topic filter for an indexed
/// address field.
Hash AddressTopic(const Address& a);

/// The topics and data of an event log.
struct EncodedLog {
  std::vector<Hash> topics;
  Bytes data;
};

/// The log an event with these field values (one per field, in field order)
/// produces: topic 0 (unless anonymous), one topic per indexed field, and the
/// non-indexed fields encoded as data.
base::Result<EncodedLog> EncodeLog(const Event& event, const std::vector<Value>& fields);

}  // namespace eth::abi
