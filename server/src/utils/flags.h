#pragma once

// The command-line flag parser. Written here because the rules are exact:
//
//   -Flag value   -Flag=value   --Flag value   --Flag=value
//   -Switch  (a boolean alone means true; it takes a value only after "=":
//             1 0 t f T F true false TRUE FALSE True False)
//
// Integers: an optional sign (signed flags only: "+" or "-"), then decimal
// digits, "0x"/"0X" and hexadecimal digits, or a leading "0" and octal digits
// ("010" is 8); a value outside the type's range is an error. Parsing stops
// at the first argument that is not a flag (a lone "-" is none) or after
// "--", which is consumed; the rest stays available in Args(). "-h", "-help"
// and "--help" ask for help unless such a flag is defined.
//
// Messages:
//   flag provided but not defined: -Foo
//   flag needs an argument: -Fee
//   invalid value "x" for flag -Fee: parse error        (or: value out of range)
//   invalid boolean value "x" for -ShortSleep: parse error
//   bad flag syntax: ---Fee
//   flag: help requested
//
// Usage text: "Usage of <name>:" and every flag in name order,
//   "  -Fee int\n    \tRelay's per transaction fee (default 70)\n"
// with the type "int", "uint" or "string" (none for a boolean) and the
// default left out when it is the type's zero value.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace utils {

/// The message of a request for help.
inline constexpr std::string_view kFlagHelpRequested = "flag: help requested";

/// True when the error is a request for help.
inline bool IsHelpRequest(const base::Error& err) {
  return err.Is(base::ErrorKind::kHelpRequested);
}

class FlagSet {
 public:
  /// `name` appears in the usage header ("Usage of <name>:").
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Flag definitions. Each returns where the flag's value lives for the life
  // of the set; it holds the default until a parse sets it. Defining a name
  // twice, or a name that is empty, starts with '-' or holds '=', is a
  // programming error and aborts.
  const std::string* String(std::string name, std::string def, std::string help);
  const int64_t* Int64(std::string name, int64_t def, std::string help);
  const uint64_t* Uint64(std::string name, uint64_t def, std::string help);
  const bool* Bool(std::string name, bool def, std::string help);

  /// Parses the arguments after the program name. On an undefined flag, a
  /// malformed or missing value, or a request for help, returns the error
  /// (see above); flags parsed before it keep their new values.
  base::Error Parse(std::span<const std::string> args);

  /// On failure writes the message (not for help) and the usage text to
  /// standard error and ends the process with exit status 2.
  void ParseOrExit(std::span<const std::string> args);
  void ParseOrExit(int argc, const char* const* argv);  // skips argv[0]

  /// The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  /// True when the last parse set the flag.
  bool IsSet(std::string_view name) const;
  /// The usage text.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt64, kUint64, kBool };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;  // the default as the usage text shows it
    bool zero_default = false;
    bool set = false;
    std::string text;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    bool b = false;
  };

  Flag& Define(std::string name, Kind kind, std::string help);
  // One argument at args[i]; advances i. `done` when parsing stops here.
  base::Error ParseOne(std::span<const std::string> args, size_t& i, bool& done);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace utils
