#pragma once

#include <string>
#include <string_view>

namespace abigen {

/// The member or field name of an ABI name: each part between underscores
/// with its first letter raised, joined ("relayCall" -> "RelayCall",
/// "unstake_delay" -> "UnstakeDelay"). Empty when the name has no letters or
/// digits.
std::string Capitalise(std::string_view name);

/// A C++ parameter name for an ABI input: the ABI name without leading
/// underscores, or "arg<index>" when nothing is left; a C++ keyword or a name
/// the generated code uses itself ("opts", "sink", ...) gets a trailing "_".
std::string ParamName(std::string_view name, size_t index);

/// True for a C++ keyword or alternative token.
bool IsCppKeyword(std::string_view name);

}  // namespace abigen
