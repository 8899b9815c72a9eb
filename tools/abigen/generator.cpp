#include "generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "cpp_types.h"
#include "eth/abi/model.h"
#include "literal.h"
#include "names.h"

namespace abigen {
namespace {

using eth::abi::Abi;
using eth::abi::Event;
using eth::abi::Function;
using eth::abi::Param;
using eth::abi::Params;

/// One input of a member: its parameter name and C++ type.
struct Arg {
  std::string name;
  CppType type;
};

/// One field of a result or event record.
struct Field {
  std::string name;
  CppType type;
};

struct MethodDesc {
  const Function* fn = nullptr;
  std::string member;  // e.g. "RelayCall"
  std::vector<Arg> inputs;
  std::vector<Field> outputs;  // for view functions
};

struct EventDesc {
  const Event* ev = nullptr;
  std::string member;  // the capitalised event name, e.g. "RelayAdded"
  std::vector<Field> fields;
  std::vector<Arg> indexed;  // one topic list per indexed field
};

/// Everything the templates below need, checked for clashes.
struct Model {
  std::string type;  // e.g. "IRelayHub"
  std::vector<MethodDesc> calls;
  std::vector<MethodDesc> transacts;
  std::vector<EventDesc> events;
};

std::string Signature(const Function& fn) {
  return fn.Signature() + " " + std::string(eth::abi::MutabilityName(fn.mutability));
}

base::Result<std::vector<Arg>> Inputs(const Params& params, const std::string& where) {
  std::vector<Arg> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < params.size(); ++i) {
    Arg a{ParamName(params[i].name, i), CppTypeOf(params[i].type)};
    if (!seen.insert(a.name).second) {
      return base::Errorf("{}: two inputs named {:?}", where, a.name);
    }
    out.push_back(std::move(a));
  }
  return out;
}

/// Record fields named after the parameters, capitalised ("Arg<i>" when
/// unnamed); `indexed_hash` types indexed dynamic fields as their hash.
base::Result<std::vector<Field>> Fields(const Params& params, bool indexed_hash,
                                        const std::string& where) {
  std::vector<Field> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < params.size(); ++i) {
    std::string name = Capitalise(params[i].name);
    if (name.empty()) name = "Arg" + std::to_string(i);
    CppType type = indexed_hash && params[i].indexed ? IndexedFieldType(params[i].type)
                                                     : CppTypeOf(params[i].type);
    if (name == "Raw" || !seen.insert(name).second) {
      return base::Errorf("{}: field name {:?} is taken", where, name);
    }
    out.push_back({std::move(name), std::move(type)});
  }
  return out;
}

base::Result<Model> BuildModel(const Abi& abi, const std::string& type) {
  Model m;
  m.type = type;
  std::set<std::string> members;  // every member of the binding
  std::set<std::string> types;    // every type the header declares
  auto member = [&](const std::string& name) -> base::Error {
    if (name.empty()) return base::Error("abi: a name without letters or digits");
    if (!members.insert(name).second)
      return base::Errorf("member {} would be declared twice", name);
    return {};
  };
  auto type_name = [&](const std::string& name) -> base::Error {
    if (!types.insert(name).second) return base::Errorf("type {} would be declared twice", name);
    return {};
  };
  for (const std::string& t : {type, type + "Caller", type + "Transactor", type + "Filterer"}) {
    if (auto err = type_name(t)) return err;
  }

  for (const Function& fn : abi.functions) {
    MethodDesc d;
    d.fn = &fn;
    d.member = Capitalise(fn.name);
    if (auto err = member(d.member)) return err;
    auto inputs = Inputs(fn.inputs, fn.name);
    if (!inputs.ok()) return inputs.err;
    d.inputs = std::move(inputs.value());
    if (fn.constant) {
      auto outputs = Fields(fn.outputs, false, fn.name);
      if (!outputs.ok()) return outputs.err;
      d.outputs = std::move(outputs.value());
      if (d.outputs.size() > 1) {
        if (auto err = type_name(d.member + "Result")) return err;
      }
      m.calls.push_back(std::move(d));
    } else {
      m.transacts.push_back(std::move(d));
    }
  }
  for (const Event& ev : abi.events) {
    EventDesc d;
    d.ev = &ev;
    d.member = Capitalise(ev.name);
    for (const char* prefix : {"Filter", "Watch", "Parse"}) {
      if (auto err = member(prefix + d.member)) return err;
    }
    if (auto err = type_name(type + d.member)) return err;
    if (auto err = type_name(type + d.member + "Iterator")) return err;
    auto fields = Fields(ev.inputs, true, ev.name);
    if (!fields.ok()) return fields.err;
    d.fields = std::move(fields.value());
    std::set<std::string> seen;
    for (size_t i = 0; i < ev.inputs.size(); ++i) {
      if (!ev.inputs[i].indexed) continue;
      Arg a{ParamName(ev.inputs[i].name, i), CppTypeOf(ev.inputs[i].type)};
      if (!seen.insert(a.name).second) {
        return base::Errorf("{}: two indexed fields named {:?}", ev.name, a.name);
      }
      d.indexed.push_back(std::move(a));
    }
    m.events.push_back(std::move(d));
  }
  auto by_member = [](const auto& a, const auto& b) { return a.member < b.member; };
  std::sort(m.calls.begin(), m.calls.end(), by_member);
  std::sort(m.transacts.begin(), m.transacts.end(), by_member);
  std::sort(m.events.begin(), m.events.end(), by_member);
  return m;
}

// ---------------------------------------------------------------------------
// Pieces of code shared by the header and the source.

std::string ParamList(const std::vector<Arg>& args) {
  std::string out;
  for (const Arg& a : args) out += ", " + a.type.Param() + " " + a.name;
  return out;
}

std::string TopicParamList(const std::vector<Arg>& args) {
  std::string out;
  for (const Arg& a : args) out += ", const std::vector<" + a.type.name + ">& " + a.name;
  return out;
}

std::string ValueList(const std::vector<Arg>& args) {
  std::string out;
  for (const Arg& a : args) {
    if (!out.empty()) out += ", ";
    out += "bind::ToValue(" + a.name + ")";
  }
  return "{" + out + "}";
}

std::string TopicList(const std::vector<Arg>& args) {
  std::string out;
  for (const Arg& a : args) {
    if (!out.empty()) out += ", ";
    out += "bind::ToValues(" + a.name + ")";
  }
  return "{" + out + "}";
}

std::string CallResultType(const MethodDesc& d) {
  if (d.outputs.empty()) return "base::Error";
  if (d.outputs.size() == 1) return "base::Result<" + d.outputs[0].type.name + ">";
  return "base::Result<" + d.member + "Result>";
}

// The typed value of a view call with outputs.
std::string ValueType(const MethodDesc& d) {
  return d.outputs.size() == 1 ? d.outputs[0].type.name : d.member + "Result";
}

std::string Quoted(std::string_view s) {
  return fmt::format("{:?}", s);
}

// ---------------------------------------------------------------------------
// The header.

void HeaderRecords(const Model& m, std::string& h) {
  for (const MethodDesc& d : m.calls) {
    if (d.outputs.size() <= 1) continue;
    h += fmt::format("/// The outputs of {}.\n", d.fn->name);
    h += fmt::format("struct {}Result {{\n", d.member);
    for (const Field& f : d.outputs)
      h += fmt::format("  {} {}{};\n", f.type.name, f.name, f.type.init);
    h += "};\n\n";
  }
  for (const EventDesc& d : m.events) {
    h += fmt::format("/// One {} log, decoded: {}.\n", d.ev->name, d.ev->Signature());
    h += fmt::format("struct {}{} {{\n", m.type, d.member);
    for (const Field& f : d.fields)
      h += fmt::format("  {} {}{};\n", f.type.name, f.name, f.type.init);
    h += "  eth::Log Raw;  ///< the log record it was decoded from\n";
    h += "};\n\n";
  }
}

void HeaderIterators(const Model& m, std::string& h) {
  for (const EventDesc& d : m.events) {
    const std::string rec = m.type + d.member;
    const std::string it = rec + "Iterator";
    h += fmt::format(
        "/// The {0} logs of one query (Filter{1}), handed out in the node's order.\n"
        "/// Streaming while its delivery runs, drained once it ended (queued logs are\n"
        "/// still handed out), failed once a log does not decode.\n"
        "class {2} {{\n"
        " public:\n"
        "  {2}(std::shared_ptr<const bind::BoundContract> c, std::string event_name, "
        "bind::LogStream stream);\n"
        "  ~{2}();\n"
        "  {2}(const {2}&) = delete;\n"
        "  {2}& operator=(const {2}&) = delete;\n\n"
        "  /// Advances: true when Event holds a new record; false once drained or\n"
        "  /// failed.\n"
        "  bool Next();\n"
        "  /// The failure that stopped the iterator, or none.\n"
        "  base::Error Error() const;\n"
        "  /// Ends the delivery; always succeeds. Destroying the iterator closes it.\n"
        "  void Close();\n\n"
        "  /// The current record; none before the first successful Next.\n"
        "  std::optional<{3}> Event;\n\n"
        " private:\n"
        "  std::shared_ptr<const bind::BoundContract> contract;\n"
        "  std::string event;\n"
        "  std::shared_ptr<bind::LogQueue> logs;\n"
        "  std::shared_ptr<bind::ISubscription> sub;\n"
        "  bool done = false;\n"
        "  base::Error fail;\n"
        "}};\n\n",
        d.ev->name, d.member, it, rec);
  }
}

// The opening of the class of one part (Caller, Transactor, Filterer) of
// `type`, after its comment `doc`.
std::string PartOpening(std::string_view doc, const std::string& type, std::string_view part) {
  return fmt::format(
      "{0}class {1}{2} {{\n"
      " public:\n"
      "  explicit {1}{2}(std::shared_ptr<const bind::BoundContract> c);\n\n",
      doc, type, part);
}

void HeaderParts(const Model& m, std::string& h) {
  const std::string holder =
      "  /// The bound contract shared by all parts.\n"
      "  const std::shared_ptr<const bind::BoundContract> contract;\n";

  h += PartOpening(
      "/// The view functions, each asking the node (\"eth_call\") and decoding the\n"
      "/// answer. On failure the result is empty and the error set.\n",
      m.type, "Caller");
  for (const MethodDesc& d : m.calls) {
    h += fmt::format("  /// {}\n", Signature(*d.fn));
    h += fmt::format("  {} {}(const bind::CallOptions& opts{}) const;\n", CallResultType(d),
                     d.member, ParamList(d.inputs));
    if (!d.outputs.empty()) {
      h += fmt::format("  /// The same, added to `batch`: the result is there once it ran.\n");
      h += fmt::format("  bind::Later<{}> {}(bind::CallBatch& batch{}) const;\n", ValueType(d),
                       d.member, ParamList(d.inputs));
    }
  }
  h += "\n" + holder + "};\n\n";

  h += PartOpening(
      "/// The state-changing functions, each signing a transaction to the contract\n"
      "/// and handing it to the node; the result is the signed transaction.\n",
      m.type, "Transactor");
  for (const MethodDesc& d : m.transacts) {
    h += fmt::format("  /// {}\n", Signature(*d.fn));
    h += fmt::format(
        "  base::Result<eth::Transaction> {}(const bind::TransactOptions& opts{}) const;\n",
        d.member, ParamList(d.inputs));
  }
  h += "\n" + holder + "};\n\n";

  h += PartOpening(
      "/// The events: Filter queries the logs once (one value list per indexed field,\n"
      "/// an empty list matching any value), Watch follows new logs into a sink until\n"
      "/// unsubscribed, Parse decodes one log.\n",
      m.type, "Filterer");
  for (const EventDesc& d : m.events) {
    const std::string rec = m.type + d.member;
    h += fmt::format("  /// {}\n", d.ev->Signature());
    h += fmt::format(
        "  base::Result<std::unique_ptr<{0}Iterator>> Filter{1}(const bind::FilterOptions& "
        "opts{2}) const;\n",
        rec, d.member, TopicParamList(d.indexed));
    h += fmt::format(
        "  base::Result<std::shared_ptr<bind::ISubscription>> Watch{1}(const "
        "bind::WatchOptions& opts, std::shared_ptr<bind::Queue<{0}>> sink{2}) const;\n",
        rec, d.member, TopicParamList(d.indexed));
    h += fmt::format("  base::Result<{0}> Parse{1}(const eth::Log& log) const;\n", rec, d.member);
  }
  h += "\n" + holder + "};\n\n";

  h += fmt::format(
      "/// The typed binding: every member of its three parts, which share one bound\n"
      "/// contract. Read-only after construction: any number of threads may use it.\n"
      "class {0} : public {0}Caller, public {0}Transactor, public {0}Filterer {{\n"
      " public:\n"
      "  explicit {0}(std::shared_ptr<const bind::BoundContract> c);\n"
      "}};\n\n",
      m.type);
}

std::string Header(const Model& m, const Options& opts) {
  std::string h;
  h += fmt::format("// Code generated by abigen from {}. DO NOT EDIT.\n\n", opts.abi_source);
  h += "#pragma once\n\n";
  for (const char* inc :
       {"array", "cstdint", "memory", "optional", "string", "string_view", "vector"}) {
    h += fmt::format("#include <{}>\n", inc);
  }
  h += "\n";
  for (const char* inc :
       {"base/error.h", "contract/backend.h", "contract/bound_contract.h", "contract/call_batch.h",
        "contract/log_delivery.h", "contract/options.h", "contract/queue.h", "eth/address.h",
        "eth/bigint.h", "eth/bytes.h", "eth/chain_types.h", "eth/transaction.h"}) {
    h += fmt::format("#include \"{}\"\n", inc);
  }
  h += fmt::format("\nnamespace {} {{\n\n", opts.ns);
  h += fmt::format("/// The contract's ABI, exactly the bytes of {}.\n", opts.abi_source);
  h += fmt::format("extern const std::string_view {}AbiJson;\n\n", m.type);
  HeaderRecords(m, h);
  HeaderIterators(m, h);
  HeaderParts(m, h);
  h += fmt::format(
      "/// Parses {0}AbiJson and binds it at `address` with the node in the given\n"
      "/// roles. A parse error is returned and nothing is built; nothing is sent.\n"
      "base::Result<std::shared_ptr<const bind::BoundContract>> bind{0}(const eth::Address& "
      "address, std::shared_ptr<bind::IContractCaller> caller, "
      "std::shared_ptr<bind::IContractTransactor> transactor, "
      "std::shared_ptr<bind::IContractFilterer> filterer);\n\n"
      "/// The binding of the contract at `address`, with `backend` (the node\n"
      "/// client) in all three roles (bind{0}). Nothing is sent to the node.\n"
      "base::Result<std::shared_ptr<{0}>> New{0}(const eth::Address& address, "
      "std::shared_ptr<bind::IContractBackend> backend);\n\n",
      m.type);
  h += fmt::format("}}  // namespace {}\n", opts.ns);
  return h;
}

// ---------------------------------------------------------------------------
// The source.

void SourceDecoders(const Model& m, std::string& s) {
  for (const MethodDesc& d : m.calls) {
    if (d.outputs.empty()) continue;
    s += fmt::format(
        "/// The typed result of {0} from its decoded outputs.\n"
        "base::Result<{1}> decode{2}(const eth::abi::NamedValues& values) {{\n",
        d.fn->name, ValueType(d), d.member);
    if (d.outputs.size() == 1) {
      s += fmt::format("  {} out{};\n", d.outputs[0].type.name, d.outputs[0].type.init);
      s += "  if (auto err = bind::FromIndex(values, 0, out)) return err;\n";
    } else {
      s += fmt::format("  {}Result out;\n", d.member);
      for (size_t i = 0; i < d.outputs.size(); ++i) {
        s += fmt::format("  if (auto err = bind::FromIndex(values, {}, out.{})) return err;\n", i,
                         d.outputs[i].name);
      }
    }
    s += "  return out;\n}\n\n";
  }
  for (const EventDesc& d : m.events) {
    const std::string rec = m.type + d.member;
    s += fmt::format(
        "/// The {0} record of a log whose fields were decoded into `fields`.\n"
        "base::Result<{1}> unpack{2}(const eth::abi::NamedValues& fields, const eth::Log& log) "
        "{{\n"
        "  {1} out;\n",
        d.ev->name, rec, d.member);
    for (size_t i = 0; i < d.fields.size(); ++i) {
      s += fmt::format("  if (auto err = bind::FromIndex(fields, {}, out.{})) return err;\n", i,
                       d.fields[i].name);
    }
    s += "  out.Raw = log;\n  return out;\n}\n\n";
    s += fmt::format(
        "base::Result<{0}> parse{1}(const bind::BoundContract& c, const eth::Log& log) {{\n"
        "  auto fields = c.UnpackLog({2}, log);\n"
        "  if (!fields.ok()) return fields.err;\n"
        "  return unpack{1}(fields.value(), log);\n"
        "}}\n\n",
        rec, d.member, Quoted(d.ev->name));
  }
}

void SourceIterators(const Model& m, std::string& s) {
  for (const EventDesc& d : m.events) {
    const std::string it = m.type + d.member + "Iterator";
    s += fmt::format(
        "{0}::{0}(std::shared_ptr<const bind::BoundContract> c, std::string event_name, "
        "bind::LogStream stream)\n"
        "    : contract(std::move(c)), event(std::move(event_name)), "
        "logs(std::move(stream.logs)), sub(std::move(stream.sub)) {{}}\n\n"
        "{0}::~{0}() {{ Close(); }}\n\n"
        "bool {0}::Next() {{\n"
        "  auto log = bind::NextLog(*logs, done, fail);\n"
        "  if (!log) return false;\n"
        "  auto fields = contract->UnpackLog(event, *log);\n"
        "  if (!fields.ok()) {{\n"
        "    fail = fields.err;\n"
        "    return false;\n"
        "  }}\n"
        "  auto record = unpack{1}(fields.value(), *log);\n"
        "  if (!record.ok()) {{\n"
        "    fail = record.err;\n"
        "    return false;\n"
        "  }}\n"
        "  Event = std::move(record.value());\n"
        "  return true;\n"
        "}}\n\n"
        "base::Error {0}::Error() const {{ return fail; }}\n\n"
        "void {0}::Close() {{\n"
        "  if (sub) sub->Unsubscribe();\n"
        "}}\n\n",
        it, d.member);
  }
}

// The constructor of one part (Caller, Transactor, Filterer) of `type`.
std::string PartConstructor(const std::string& type, std::string_view part) {
  return fmt::format(
      "{0}{1}::{0}{1}(std::shared_ptr<const bind::BoundContract> c) : "
      "contract(std::move(c)) {{}}\n\n",
      type, part);
}

void SourceParts(const Model& m, std::string& s) {
  s += PartConstructor(m.type, "Caller");
  for (const MethodDesc& d : m.calls) {
    s += fmt::format("{0} {1}Caller::{2}(const bind::CallOptions& opts{3}) const {{\n",
                     CallResultType(d), m.type, d.member, ParamList(d.inputs));
    s += fmt::format("  auto values = contract->Call(opts, {}, {});\n", Quoted(d.fn->name),
                     ValueList(d.inputs));
    if (d.outputs.empty()) {
      s += "  return values.err;\n}\n\n";
      continue;
    }
    s += "  if (!values.ok()) return values.err;\n";
    s += fmt::format("  return decode{}(values.value());\n}}\n\n", d.member);
    s += fmt::format(
        "bind::Later<{0}> {1}Caller::{2}(bind::CallBatch& batch{3}) const {{\n"
        "  return batch.Add<{0}>(*contract, {4}, {5}, &decode{2});\n"
        "}}\n\n",
        ValueType(d), m.type, d.member, ParamList(d.inputs), Quoted(d.fn->name),
        ValueList(d.inputs));
  }

  s += PartConstructor(m.type, "Transactor");
  for (const MethodDesc& d : m.transacts) {
    s += fmt::format(
        "base::Result<eth::Transaction> {0}Transactor::{1}(const bind::TransactOptions& opts{2}) "
        "const {{\n"
        "  return contract->Transact(opts, {3}, {4});\n"
        "}}\n\n",
        m.type, d.member, ParamList(d.inputs), Quoted(d.fn->name), ValueList(d.inputs));
  }

  s += PartConstructor(m.type, "Filterer");
  for (const EventDesc& d : m.events) {
    const std::string rec = m.type + d.member;
    s += fmt::format(
        "base::Result<std::unique_ptr<{0}Iterator>> {1}Filterer::Filter{2}(const "
        "bind::FilterOptions& opts{3}) const {{\n"
        "  auto stream = contract->FilterLogs(opts, {4}, {5});\n"
        "  if (!stream.ok()) return stream.err;\n"
        "  return std::make_unique<{0}Iterator>(contract, {4}, std::move(stream.value()));\n"
        "}}\n\n",
        rec, m.type, d.member, TopicParamList(d.indexed), Quoted(d.ev->name), TopicList(d.indexed));
    s += fmt::format(
        "base::Result<std::shared_ptr<bind::ISubscription>> {1}Filterer::Watch{2}(const "
        "bind::WatchOptions& opts, std::shared_ptr<bind::Queue<{0}>> sink{3}) const {{\n"
        "  if (!sink) return base::Error(\"watch: no sink\");\n"
        "  auto watch = contract->WatchLogs(opts, {4}, {5});\n"
        "  if (!watch.ok()) return watch.err;\n"
        "  auto decode = [c = contract](const eth::Log& log) {{ return parse{2}(*c, log); }};\n"
        "  return bind::StartWatch<{0}>(std::move(watch.value()), std::move(decode), "
        "std::move(sink));\n"
        "}}\n\n",
        rec, m.type, d.member, TopicParamList(d.indexed), Quoted(d.ev->name), TopicList(d.indexed));
    s += fmt::format(
        "base::Result<{0}> {1}Filterer::Parse{2}(const eth::Log& log) const {{\n"
        "  return parse{2}(*contract, log);\n"
        "}}\n\n",
        rec, m.type, d.member);
  }

  s += fmt::format(
      "{0}::{0}(std::shared_ptr<const bind::BoundContract> c) : {0}Caller(c), {0}Transactor(c), "
      "{0}Filterer(c) {{}}\n\n",
      m.type);
}

std::string Source(const Model& m, const Options& opts, std::string_view abi_json) {
  std::string s;
  s += fmt::format("// Code generated by abigen from {}. DO NOT EDIT.\n\n", opts.abi_source);
  s += fmt::format("#include \"{}\"\n\n", opts.header_include);
  s += "#include <utility>\n\n";
  s += "#include \"contract/values.h\"\n#include \"contract/watch.h\"\n#include "
       "\"eth/abi/model.h\"\n";
  s += "#include \"eth/abi/value.h\"\n\n";
  s += fmt::format("namespace {} {{\n\n", opts.ns);
  s += fmt::format("const std::string_view {}AbiJson =\n", m.type);
  std::string lines = StringLiteralLines(abi_json, 4, 100);
  lines.back() = ';';  // the last line's newline
  s += lines + "\n\n";
  s += "namespace {\n\n";
  SourceDecoders(m, s);
  s += "}  // namespace\n\n";
  SourceIterators(m, s);
  SourceParts(m, s);
  s += fmt::format(
      "base::Result<std::shared_ptr<const bind::BoundContract>> bind{0}(const eth::Address& "
      "address, std::shared_ptr<bind::IContractCaller> caller, "
      "std::shared_ptr<bind::IContractTransactor> transactor, "
      "std::shared_ptr<bind::IContractFilterer> filterer) {{\n"
      "  auto parsed = eth::abi::ParseAbi({0}AbiJson);\n"
      "  if (!parsed.ok()) return parsed.err;\n"
      "  return bind::NewBoundContract(address, std::move(parsed.value()), std::move(caller), "
      "std::move(transactor), std::move(filterer));\n"
      "}}\n\n"
      "base::Result<std::shared_ptr<{0}>> New{0}(const eth::Address& address, "
      "std::shared_ptr<bind::IContractBackend> backend) {{\n"
      "  auto contract = bind{0}(address, backend, backend, backend);\n"
      "  if (!contract.ok()) return contract.err;\n"
      "  return std::make_shared<{0}>(std::move(contract.value()));\n"
      "}}\n\n",
      m.type);
  s += fmt::format("}}  // namespace {}\n", opts.ns);
  return s;
}

}  // namespace

base::Result<Output> Generate(std::string_view abi_json, const Options& opts) {
  auto abi = eth::abi::ParseAbi(abi_json);
  if (!abi.ok()) return abi.err;
  auto model = BuildModel(abi.value(), opts.type_name);
  if (!model.ok()) return model.err;
  return Output{Header(model.value(), opts), Source(model.value(), opts, abi_json)};
}

}  // namespace abigen
