#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eth/abi/type.h"
#include "eth/address.h"
#include "eth/fixed_bytes.h"

namespace eth::abi {

/// One input or output of a function, or one field of an event.
struct Param {
  std::string name;  ///< "" when unnamed
  Type type;
  bool indexed = false;  ///< event fields only: carried as a topic

  friend bool operator==(const Param&, const Param&) = default;
};
using Params = std::vector<Param>;

enum class Mutability { kPure, kView, kNonpayable, kPayable };

/// "pure", "view", "nonpayable" or "payable".
std::string_view MutabilityName(Mutability m) noexcept;

struct Function {
  std::string name;
  Params inputs;
  Params outputs;
  Mutability mutability = Mutability::kNonpayable;
  bool constant = false;  ///< a view (or pure) function
  bool payable = false;

  /// Name and input types, e.g. "registerRelay(uint256,string)".
  std::string Signature() const;
  /// The first 4 bytes of the Keccak-256 hash of the signature.
  FixedBytes<4> Selector() const;
};

struct Event {
  std::string name;
  Params inputs;  ///< all fields in order, `indexed` marking the topics
  bool anonymous = false;

  /// Name and field types, e.g. "Unstaked(address,uint256)".
  std::string Signature() const;
  /// Topic 0 of its logs: the full Keccak-256 hash of the signature.
  Hash Topic() const;
  /// The number of indexed fields.
  size_t IndexedCount() const noexcept;
};

/// The functions and events of a contract ABI, each in the order of the ABI
/// text. Names are unique within each group (overloads are refused when
/// parsing).
struct Abi {
  /// One entry of the text, in order: an event or a function, by its index
  /// into `events` or `functions`.
  struct EntryRef {
    bool is_event = false;
    size_t index = 0;
  };

  std::vector<Function> functions;
  std::vector<Event> events;
  std::vector<EntryRef> order;

  /// The function or event of that name, or nullptr.
  const Function* FindFunction(std::string_view name) const noexcept;
  const Event* FindEvent(std::string_view name) const noexcept;
};

/// Parses a contract ABI in its JSON form: an array of entries with "type"
/// "function" (the default when "type" is absent) or "event"; "constructor",
/// "fallback", "receive" and "error" entries are skipped. A function needs
/// "name" and may have "inputs", "outputs", "stateMutability", "constant" and
/// "payable" (each derived from the others when absent); an event needs
/// "name" and may have "inputs" (with "indexed") and "anonymous". A parameter
/// needs "type" and may have "name". Other keys are ignored. Invalid JSON, a
/// key of the wrong JSON type, an unsupported ABI type or an overloaded name is
/// an error.
base::Result<Abi> ParseAbi(std::string_view json);

}  // namespace eth::abi
