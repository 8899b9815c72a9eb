#pragma once

#include <span>

#include "base/error.h"
#include "eth/abi/model.h"
#include "eth/abi/value.h"
#include "eth/address.h"
#include "eth/bytes.h"

namespace eth::abi {

/// Decodes values laid out as `EncodeArguments` writes them, one per
/// parameter, with the parameters' names.
///
/// Strict: every offset and length is read in its full 256-bit width and must
/// fit in 64 bits and point inside the data before it is used; a word that is
/// not the encoding of its type is an error naming the parameter: bits above
/// N of a uint<N>, a non-zero upper 12 bytes of an address, a bool other than
/// 0 or 1, non-zero bytes after the N bytes of a bytes<N>. Bytes after the
/// last value are ignored, and the content of a bytes or string value may end
/// at the end of the data without its zero padding.
base::Result<NamedValues> DecodeArguments(const Params& params, BytesView data);

/// Decodes the return data of a view call against the function's outputs, in
/// order (a single unnamed output is `values[0]`, found by the name "").
/// Besides the rules of `DecodeArguments`: a function with outputs fails on
/// empty data with "abi: unmarshalling empty output", and data whose length
/// is not a multiple of 32 fails with
/// "abi: improperly formatted output: <data as text> - Bytes: [[<bytes in decimal>]]".
base::Result<NamedValues> UnpackOutputs(const Function& fn, BytesView data);

/// Decodes call data, the function's selector followed by its inputs; a
/// missing or different selector is an error.
base::Result<NamedValues> UnpackCall(const Function& fn, BytesView calldata);

/// Decodes an event log into its fields, in field order: the non-indexed
/// fields from the data (by the rules of `UnpackOutputs`, and only when the
/// data is not empty; otherwise they keep `ZeroValue`), the indexed fields
/// from topics 1 onwards. The topics after topic 0 must be exactly as many as
/// the indexed fields, else (and for a log without any topic) decoding fails
/// with "topic/field count mismatch"; a topic 0 other than the event's is an
/// error. An anonymous event has no topic 0. An indexed bytes or string field
/// is only known by its Keccak-256 hash: it decodes to that hash as a 32-byte
/// `BytesN`.
base::Result<NamedValues> DecodeLog(const Event& event, std::span<const Hash> topics,
                                    BytesView data);
/// DecodeLog with the event's topic as the caller worked it out once
/// (`event.Topic()`).
base::Result<NamedValues> DecodeLog(const Event& event, const Hash& topic,
                                    std::span<const Hash> topics, BytesView data);

}  // namespace eth::abi
