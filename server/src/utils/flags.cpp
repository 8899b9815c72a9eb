/*
 * Parses command-line flags written as `-name=value` or `-name value`, with one dash or two. Each
 * definition stores a flag with its default in flags_ and returns a pointer to the stored value,
 * which parsing later overwrites. Parse goes left to right until the first argument that is no
 * flag, a `--` or an error, and leaves the remainder in rest_. It returns errors to the caller,
 * whereas ParseOrExit prints them with the usage text and exits with status 2.
 */
#include "utils/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/quote.h"

namespace utils {
namespace {

enum class NumError { kNone, kSyntax, kRange };

std::string_view NumErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

// Digits of `s` in base 0 form (0x/0X hexadecimal, leading 0 octal, else
// decimal) into `out`, or the reason they do not fit.
NumError ParseMagnitude(std::string_view s, uint64_t& out) {
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" ends up here. A single "0" does not, since both prefixes need two characters.
  if (s.empty()) return NumError::kSyntax;
  bool overflow = false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return NumError::kSyntax;
    }
    // Catches digits too large for the base, such as the 9 in "09" (octal) or an "a" in a decimal
    // number.
    if (d >= base) return NumError::kSyntax;
    // Tested before multiplying, as v * base + d could wrap. In decimal, v = 1844674407370955161
    // may still take a 5 (giving the uint64_t maximum), but a 6 overflows. The loop goes on after
    // an overflow so that a bad character further along is still reported as a syntax error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return NumError::kRange;
  out = v;
  return NumError::kNone;
}

NumError ParseUint64(std::string_view s, uint64_t& out) {
  return ParseMagnitude(s, out);
}

// The sign comes before any base prefix, so "-0x10" gives -16.
NumError ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t m = 0;
  if (auto e = ParseMagnitude(s, m); e != NumError::kNone) return e;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (m > kMaxPositive + 1) return NumError::kRange;
    // The minimum's magnitude, 2^63, is one more than int64_t can hold as a positive number, so it
    // cannot be made by negating and gets its own case.
    out = m == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
  } else {
    if (m > kMaxPositive) return NumError::kRange;
    out = static_cast<int64_t>(m);
  }
  return NumError::kNone;
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// A bad definition is a mistake in the program, not in its input, so it aborts and returns no
// error.
[[noreturn]] void DefinitionError(const char* what, const std::string& name) {
  std::fprintf(stderr, "%s: %s\n", what, name.c_str());
  std::abort();
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::Define(std::string name, Kind kind, std::string help) {
  // ParseOne could never match such names: it rejects an empty name or a further leading dash, and
  // cuts the name at the first '='.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    DefinitionError("flag has a bad name", name);
  }
  auto [it, inserted] = flags_.try_emplace(name);
  if (!inserted) DefinitionError("flag redefined", name);
  it->second.kind = kind;
  it->second.help = std::move(help);
  return it->second;
}

const std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = Define(std::move(name), Kind::kString, std::move(help));
  // zero_default makes Usage leave out the "(default ...)" note.
  f.zero_default = def.empty();
  // Has to read `def` before the next line moves it away.
  f.def_text = base::Quote(def);
  f.text = std::move(def);
  return &f.text;
}

const int64_t* FlagSet::Int64(std::string name, int64_t def, std::string help) {
  Flag& f = Define(std::move(name), Kind::kInt64, std::move(help));
  f.zero_default = def == 0;
  f.def_text = std::to_string(def);
  f.i64 = def;
  return &f.i64;
}

const uint64_t* FlagSet::Uint64(std::string name, uint64_t def, std::string help) {
  Flag& f = Define(std::move(name), Kind::kUint64, std::move(help));
  f.zero_default = def == 0;
  f.def_text = std::to_string(def);
  f.u64 = def;
  return &f.u64;
}

const bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = Define(std::move(name), Kind::kBool, std::move(help));
  f.zero_default = !def;
  f.def_text = def ? "true" : "false";
  f.b = def;
  return &f.b;
}

// Handles the flag at args[i] and moves `i` past it and any value it takes. An argument that is no
// flag, including a lone "-", sets `done` and leaves `i` in place, so it becomes the first of
// rest_.
base::Error FlagSet::ParseOne(std::span<const std::string> args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Errorf("bad flag syntax: {}", s);
  }
  // Moved on before the name is looked up, so after an unknown flag or a bad value rest_ starts
  // behind that flag; after the syntax error above it still includes it.
  ++i;
  bool has_value = false;
  std::string_view value;
  // Only the first '=' splits: "-a=b=c" gives the value "b=c", and "-a=" an empty value that
  // counts as given.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    has_value = true;
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only if the program defines no flag of that name, so its own "help" or "h" takes
    // precedence.
    if (name == "help" || name == "h")
      return base::Error(base::ErrorKind::kHelpRequested, std::string(kFlagHelpRequested));
    return base::Errorf("flag provided but not defined: -{}", name);
  }
  Flag& f = it->second;
  // A boolean never takes the next argument. "-v false" sets v to true, and "false" then ends the
  // flags.
  if (f.kind == Kind::kBool) {
    bool b = true;
    if (has_value && !ParseBool(value, b)) {
      return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(value),
                          name);
    }
    f.b = b;
    f.set = true;
    return {};
  }
  if (!has_value) {
    if (i >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
    // Taken as it stands even with a leading dash, so "-n -5" passes -5.
    value = args[i++];
  }
  NumError e = NumError::kNone;
  switch (f.kind) {
    case Kind::kString:
      f.text = std::string(value);
      break;
    case Kind::kInt64: {
      // Parsed into a local first, so a bad number leaves the flag's value untouched.
      int64_t v = 0;
      e = ParseInt64(value, v);
      if (e == NumError::kNone) f.i64 = v;
      break;
    }
    case Kind::kUint64: {
      uint64_t v = 0;
      e = ParseUint64(value, v);
      if (e == NumError::kNone) f.u64 = v;
      break;
    }
    case Kind::kBool:
      break;
  }
  if (e != NumError::kNone) {
    return base::Errorf("invalid value {} for flag -{}: {}", base::Quote(value), name,
                        NumErrorText(e));
  }
  f.set = true;
  return {};
}

base::Error FlagSet::Parse(std::span<const std::string> args) {
  // Only the marks are cleared. Values set by an earlier Parse stay unless given again.
  for (auto& [name, f] : flags_) f.set = false;
  rest_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (auto err = ParseOne(args, i, done)) {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return err;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  base::Error err = Parse(args);
  if (!err) return;
  std::string out;
  // A help request prints the usage alone, but exits with the same status.
  if (!IsHelpRequest(err)) out = err.Message() + "\n";
  out += Usage();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  ParseOrExit(args);
}

// Tells a flag given in the latest Parse from one left alone, even if the given value equals the
// default. Unknown names yield false.
bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt64:
        line += " int";
        break;
      case Kind::kUint64:
        line += " uint";
        break;
      case Kind::kBool:
        break;
    }
    // A one-letter boolean fits on its line; anything longer moves the help
    // text to the next one.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      line += c;
      // Indents continuation lines of a multi-line help text to match the first.
      if (c == '\n') line += "    \t";
    }
    if (!f.zero_default) line += " (default " + f.def_text + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace utils
