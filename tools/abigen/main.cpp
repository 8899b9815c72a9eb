// abigen: writes the typed C++ binding of a contract ABI.
//
//   abigen --abi=<file.abi.json> --type=<Name> --namespace=<ns>
//          --header=<out.h> --source=<out.cpp> --include=<path the source includes>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "generator.h"

namespace {

constexpr const char* kUsage =
    "usage: abigen --abi=FILE --type=NAME --namespace=NS --header=OUT.h --source=OUT.cpp "
    "--include=HEADER_PATH\n";

// Binary mode keeps line endings as they are, so the ABI text reaches the generator byte for byte.
// An empty file still reads successfully; after a good open, only a failed read makes the result
// false.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at that point still shows in the stream
  // state tested next.
  out.close();
  return static_cast<bool>(out);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto eq = arg.find('=');
    if (arg.substr(0, 2) != "--" || eq == std::string_view::npos) {
      fmt::print(stderr, "abigen: unexpected argument {:?}\n{}", arg, kUsage);
      return 2;
    }
    // The split is at the first '=', so a value may itself hold one: "--abi=a=b" gives abi the
    // value "a=b". A repeated flag keeps its last value.
    flags[std::string(arg.substr(2, eq - 2))] = std::string(arg.substr(eq + 1));
  }
  for (const char* name : {"abi", "type", "namespace", "header", "source", "include"}) {
    if (flags[name].empty()) {
      fmt::print(stderr, "abigen: --{} is required\n{}", name, kUsage);
      return 2;
    }
  }
  // The six required names are all in the map by now, so a larger size means that some other flag
  // was given.
  if (flags.size() != 6) {
    fmt::print(stderr, "abigen: unknown flag\n{}", kUsage);
    return 2;
  }

  std::string abi_json;
  if (!ReadFile(flags["abi"], abi_json)) {
    fmt::print(stderr, "abigen: cannot read {}\n", flags["abi"]);
    return 1;
  }
  abigen::Options opts{flags["type"], flags["namespace"], flags["include"], BaseName(flags["abi"])};
  auto out = abigen::Generate(abi_json, opts);
  if (!out.ok()) {
    fmt::print(stderr, "abigen: {}: {}\n", flags["abi"], out.err.Message());
    return 1;
  }
  // The header is written first. If that fails the source is not attempted; if the source fails,
  // the new header stays on disk.
  if (!WriteFile(flags["header"], out.value().header) ||
      !WriteFile(flags["source"], out.value().source)) {
    fmt::print(stderr, "abigen: cannot write the output files\n");
    return 1;
  }
  return 0;
}
