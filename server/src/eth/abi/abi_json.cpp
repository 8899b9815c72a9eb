// Reading the JSON form of a contract ABI into the model.
#include <boost/json.hpp>
#include <optional>

#include "eth/abi/model.h"

namespace eth::abi {
namespace {

namespace json = boost::json;

// The debug form adds the quotes and escapes quotes and control characters inside, so odd text
// from the ABI stays readable on one line of a message.
std::string Quoted(std::string_view s) {
  return fmt::format("{:?}", std::string(s));
}

// The message of a codec error without its "abi: " prefix, for nesting.
base::Error Unprefixed(const base::Error& e) {
  // Only one leading prefix is cut, 5 being the length of "abi: ", and a message without it is
  // returned whole.
  std::string_view m = e.Message();
  if (m.starts_with("abi: ")) m.remove_prefix(5);
  return base::Error(std::string(m));
}

// "entry 3" or, when the entry has a textual name, "entry 3 \"canRelay\"".
std::string EntryLabel(const json::object& o, size_t i) {
  // A name that is not a string falls back to the plain label, so an entry can be labelled even
  // when its name is the error: {"name":7} at index 0 gives "entry 0".
  const json::value* name = o.if_contains("name");
  if (name && name->is_string()) return fmt::format("entry {} {}", i, Quoted(name->get_string()));
  return fmt::format("entry {}", i);
}

// An absent key is a success that holds nothing, while a present key of another JSON type, null
// included, is an error. Callers can therefore tell a missing key from an empty string.
base::Result<std::optional<std::string>> OptionalString(const json::object& o,
                                                        std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return base::Errorf("key {} is not a string", Quoted(key));
  return std::optional<std::string>(std::string(v->get_string()));
}

// Nothing is converted: 1, "yes" and null are errors, not true or false. A missing key stays
// distinct from false, which the contradiction checks in ReadFunction depend on.
base::Result<std::optional<bool>> OptionalBool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::optional<bool>();
  if (!v->is_bool()) return base::Errorf("key {} is not a boolean", Quoted(key));
  return std::optional<bool>(v->get_bool());
}

// Missing and empty names share one error; a name of the wrong type keeps the message of
// OptionalString.
base::Result<std::string> RequiredName(const json::object& o) {
  auto name = OptionalString(o, "name");
  if (!name.ok()) return name.err;
  if (!name.value() || name.value()->empty()) return base::Error("missing \"name\"");
  return *name.value();
}

// An absent list counts as an empty one, and the first bad item ends the reading. The "indexed"
// key is looked at only if with_indexed is set, so a function's parameters may carry one of any
// type without an error.
base::Result<Params> ReadParams(const json::object& o, std::string_view key, bool with_indexed) {
  Params out;
  const json::value* v = o.if_contains(key);
  if (!v) return out;
  if (!v->is_array()) return base::Errorf("key {} is not an array", Quoted(key));
  const json::array& items = v->get_array();
  for (size_t i = 0; i < items.size(); ++i) {
    // The item label is the key without its last letter, so "inputs" gives "input 0: ...". A new
    // key passed in here has to be a plural of that form.
    auto fail = [&](const base::Error& e) {
      return base::Errorf("{} {}: {}", key.substr(0, key.size() - 1), i, e.Message());
    };
    if (!items[i].is_object()) return fail(base::Error("not an object"));
    const json::object& p = items[i].get_object();
    Param param;
    auto name = OptionalString(p, "name");
    if (!name.ok()) return fail(name.err);
    // Parameters, unlike entries, may go unnamed; a missing name and an empty one both end up as
    // "".
    param.name = name.value().value_or("");
    auto type_name = OptionalString(p, "type");
    if (!type_name.ok()) return fail(type_name.err);
    if (!type_name.value()) return fail(base::Error("missing \"type\""));
    auto type = ParseType(*type_name.value());
    // ParseAbi puts "abi: " at the front of the finished message, so the prefix from ParseType is
    // cut here to keep it out of the middle.
    if (!type.ok()) return fail(Unprefixed(type.err));
    param.type = type.value();
    if (with_indexed) {
      auto indexed = OptionalBool(p, "indexed");
      if (!indexed.ok()) return fail(indexed.err);
      param.indexed = indexed.value().value_or(false);
    }
    out.push_back(std::move(param));
  }
  return out;
}

// The match is exact and case-sensitive; the older word "constant" is not a value here but a key
// of its own, handled in ReadFunction.
base::Result<Mutability> ParseMutability(std::string_view s) {
  if (s == "pure") return Mutability::kPure;
  if (s == "view") return Mutability::kView;
  if (s == "nonpayable") return Mutability::kNonpayable;
  if (s == "payable") return Mutability::kPayable;
  return base::Errorf("unknown stateMutability {}", Quoted(s));
}

base::Result<Function> ReadFunction(const json::object& o) {
  Function f;
  auto name = RequiredName(o);
  if (!name.ok()) return name.err;
  f.name = std::move(name.value());
  auto inputs = ReadParams(o, "inputs", false);
  if (!inputs.ok()) return inputs.err;
  f.inputs = std::move(inputs.value());
  auto outputs = ReadParams(o, "outputs", false);
  if (!outputs.ok()) return outputs.err;
  f.outputs = std::move(outputs.value());

  // All three keys are read before one is chosen, so a "constant" or "payable" of the wrong type
  // is reported even where stateMutability decides.
  auto mutability = OptionalString(o, "stateMutability");
  if (!mutability.ok()) return mutability.err;
  auto constant = OptionalBool(o, "constant");
  if (!constant.ok()) return constant.err;
  auto payable = OptionalBool(o, "payable");
  if (!payable.ok()) return payable.err;
  // stateMutability wins, then a true "payable", then a true "constant". With none of them the
  // mutability keeps the default of Function.
  if (mutability.value()) {
    auto m = ParseMutability(*mutability.value());
    if (!m.ok()) return m.err;
    f.mutability = m.value();
  } else if (payable.value().value_or(false)) {
    f.mutability = Mutability::kPayable;
  } else if (constant.value().value_or(false)) {
    f.mutability = Mutability::kView;
  }
  // Both flags follow from the mutability instead of being copied from the JSON, so the three
  // fields cannot disagree.
  f.constant = f.mutability == Mutability::kView || f.mutability == Mutability::kPure;
  f.payable = f.mutability == Mutability::kPayable;
  // An older key is compared only if it was given. With "payable":true and "constant":true and no
  // stateMutability, payable is chosen, the derived constant is false, and the entry is rejected
  // here.
  if (constant.value() && *constant.value() != f.constant) {
    return base::Errorf("\"constant\" contradicts stateMutability {}",
                        Quoted(MutabilityName(f.mutability)));
  }
  if (payable.value() && *payable.value() != f.payable) {
    return base::Errorf("\"payable\" contradicts stateMutability {}",
                        Quoted(MutabilityName(f.mutability)));
  }
  return f;
}

base::Result<Event> ReadEvent(const json::object& o) {
  Event e;
  auto name = RequiredName(o);
  if (!name.ok()) return name.err;
  e.name = std::move(name.value());
  // Passing true makes ReadParams take in "indexed", which later decides whether a field travels
  // in a topic or in the data.
  auto inputs = ReadParams(o, "inputs", true);
  if (!inputs.ok()) return inputs.err;
  e.inputs = std::move(inputs.value());
  auto anonymous = OptionalBool(o, "anonymous");
  if (!anonymous.ok()) return anonymous.err;
  e.anonymous = anonymous.value().value_or(false);
  return e;
}

}  // namespace

// The first bad entry ends the parse with an error that starts with "abi: ", so callers get either
// the whole model or none of it.
base::Result<Abi> ParseAbi(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  // Text left over after the array is an error too, as in "[{}] x".
  if (ec) return base::Errorf("abi: invalid JSON: {}", ec.message());
  if (!root.is_array()) return base::Error("abi: the ABI is not a JSON array");
  Abi abi;
  const json::array& entries = root.get_array();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) return base::Errorf("abi: entry {} is not an object", i);
    const json::object& o = entries[i].get_object();
    auto kind = OptionalString(o, "type");
    if (!kind.ok()) return base::Errorf("abi: {}: {}", EntryLabel(o, i), kind.err.Message());
    // An entry without a type is read as a function, so {"name":"a"} is valid while {} fails for
    // its missing name.
    std::string type = kind.value().value_or("function");
    if (type == "function") {
      auto f = ReadFunction(o);
      if (!f.ok()) return base::Errorf("abi: function {}: {}", EntryLabel(o, i), f.err.Message());
      // Lookup goes by name alone, so a second function of the same name is refused even if its
      // inputs differ. Events are compared only with events, and may share a name with a function.
      if (abi.FindFunction(f.value().name)) {
        return base::Errorf("abi: overloaded function {} is not supported", Quoted(f.value().name));
      }
      // The index is the size before the push, which is the position the function is about to
      // take; pushing first would make it one too high. The leading flag is true for events.
      abi.order.push_back({false, abi.functions.size()});
      abi.functions.push_back(std::move(f.value()));
    } else if (type == "event") {
      auto e = ReadEvent(o);
      if (!e.ok()) return base::Errorf("abi: event {}: {}", EntryLabel(o, i), e.err.Message());
      if (abi.FindEvent(e.value().name)) {
        return base::Errorf("abi: overloaded event {} is not supported", Quoted(e.value().name));
      }
      abi.order.push_back({true, abi.events.size()});
      abi.events.push_back(std::move(e.value()));
    } else if (type != "constructor" && type != "fallback" && type != "receive" &&
               type != "error") {
      // Constructor, fallback, receive and error entries get past this without being stored. Their
      // parameters are not read, so an unsupported type inside them does no harm, and they take no
      // place in abi.order.
      return base::Errorf("abi: {} has unknown type {}", EntryLabel(o, i), Quoted(type));
    }
  }
  return abi;
}

}  // namespace eth::abi
