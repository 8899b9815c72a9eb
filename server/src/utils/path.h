#pragma once

// Path helpers with the lexical rules of our command line and key store:
// joining puts one separator between parts and cleans the result.

#include <initializer_list>
#include <string>
#include <string_view>

namespace utils {

/// The shortest lexically equal path: doubled separators become one, "."
/// parts go, ".." removes the part before it (a ".." at the root is dropped,
/// at the start of a relative path kept), no trailing separator except for
/// the root itself. The empty path becomes ".".
std::string CleanPath(std::string_view path);

/// The non-empty parts joined with "/" and cleaned; "" when every part is
/// empty.
std::string JoinPathParts(std::initializer_list<std::string_view> parts);

template <typename... Parts>
std::string JoinPath(const Parts&... parts) {
  return JoinPathParts({std::string_view(parts)...});
}

/// True when the directory cannot be opened or lists no entry ("." and ".."
/// aside); false when it holds an entry of any kind, or when listing fails
/// for another reason.
bool IsEmpty(const std::string& path);

/// True when a status query of the path (following symbolic links) reports
/// that it does not exist.
bool IsNotExist(const std::string& path);

}  // namespace utils
