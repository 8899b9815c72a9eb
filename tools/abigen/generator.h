#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace abigen {

struct Options {
  std::string type_name;       ///< the binding's name, e.g. "IRelayHub"
  std::string ns;              ///< C++ namespace of the generated code
  std::string header_include;  ///< how the source includes the header
  std::string abi_source;      ///< the ABI file's name, noted in the banner
};

/// The header and the source of a typed binding.
struct Output {
  std::string header;
  std::string source;
};

/// Generates the typed binding of a contract ABI (JSON text):
/// - `<Type>AbiJson`, the ABI text exactly as given;
/// - `<Type>Caller` (the view functions), `<Type>Transactor` (the others) and
///   `<Type>Filterer` (Filter, Watch and Parse per event), each holding the
///   bound contract as `contract`, and `<Type>` offering all their members;
/// - per function with several outputs a record `<Member>Result`; per event
///   a record `<Type><Event>` (its fields capitalised, then `Raw`) and an
///   iterator `<Type><Event>Iterator`;
/// - `bind<Type>` (parses the ABI and binds it) and `New<Type>`.
/// Members are the ABI names with the first letter raised, in alphabetical
/// order. Names that clash after capitalising are an error, as is an ABI the
/// codec does not read.
base::Result<Output> Generate(std::string_view abi_json, const Options& opts);

}  // namespace abigen
