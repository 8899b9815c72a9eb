/*
 * Runs the devchain script and the relay client as shell commands and turns their output into C++
 * values. OwnChain::Start launches a chain in a directory and loads the info.json found there,
 * which Text then searches; the destructor stops the chain. ClientJson passes the client's output
 * through QuoteIntegers before parsing, so callers get integers as strings, which IntegerText
 * accepts.
 */
#include "e2e/chain_driver.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/node_oracle.h"

namespace e2e {
namespace {

// Within single quotes the shell takes all but the quote itself literally, so a quote closes the
// string, adds an escaped one and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ClientRun RunShell(const std::string& cmd) {
  ClientRun run;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return run;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  int status = pclose(p);
  // Without a normal exit, as when a signal ends the shell, status keeps its initial value.
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

std::string Devchain() {
  return "node " + Quote(testutil::SourceDir() + "/scripts/devchain");
}

// Numbers are written by the client as bare JSON integers of any size; the
// reader keeps those above 64 bits only as doubles. Turn every integer into
// a string of its digits before parsing, so nothing is rounded.
std::string QuoteIntegers(const std::string& json) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied with it, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < json.size() && json[j] >= '0' && json[j] <= '9') ++j;
      bool fraction = j < json.size() && (json[j] == '.' || json[j] == 'e' || json[j] == 'E');
      if (!fraction) {
        out += '"' + json.substr(i, j - i) + '"';
        // The loop's own increment then lands on j: in [12,3] the 12 starts at 1, j is 3 and i
        // becomes 2.
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<OwnChain>> OwnChain::Start(const std::string& dir,
                                                        const std::string& blockTime,
                                                        const std::string& node) {
  std::unique_ptr<OwnChain> chain(new OwnChain());
  // Set before any step that can fail, because the destructor passes dir_ to the stop command on
  // early returns too.
  chain->dir_ = dir;
  // The shared chain's compiler output, when there is one: scripts/devchain
  // reuses it while the sources are unchanged (and compiles again when not),
  // which spares each chain of its own a compile of some seconds.
  if (const char* bin = std::getenv("QUENVAR_BINARY_DIR")) {
    // Errors end in ec and are ignored, as the copy only saves time; skip_existing keeps artifacts
    // already in the directory.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(std::string(bin) + "/devchain/artifacts.json",
                               dir + "/artifacts.json",
                               std::filesystem::copy_options::skip_existing, ec);
  }
  ClientRun run = RunShell(Devchain() + " start " + Quote(dir) + " --block-time " + blockTime +
                           " --node " + Quote(node));
  if (run.status != 0) return base::Errorf("devchain start failed: {}", run.out);
  chain->infoFile_ = dir + "/info.json";
  std::ifstream in(chain->infoFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  // A missing file reads as empty text, which fails to parse and is reported here.
  if (ec || !v.is_object()) return base::Errorf("devchain wrote no info: {}", ss.str());
  chain->info_ = v.as_object();
  return chain;
}

OwnChain::~OwnChain() {
  (void)RunShell(Devchain() + " stop " + Quote(dir_));  // nothing to do on failure
}

// Follows a dotted path through info_, one key per part. With {"a":{"b":"x"}}, "a.b" gives x,
// while "a" (not a string) and "a.b.c" (nothing below a string) give an empty string.
std::string OwnChain::Text(const std::string& path) const {
  const boost::json::value* v = nullptr;
  const boost::json::object* obj = &info_;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '.')) {
    if (!obj || !obj->contains(part)) return "";
    v = &obj->at(part);
    obj = v->is_object() ? &v->as_object() : nullptr;
  }
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

std::vector<std::string> OwnChain::RelayFlags() const {
  return {"-EthereumNodeUrl", Text("rpcUrl"), "-RelayHubAddress", Text("hub")};
}

ClientRun RunClient(const std::string& infoFile, const std::string& command,
                    const std::vector<std::string>& args) {
  std::string cmd = "node " + Quote(testutil::SourceDir() + "/e2e/client/relay-client.js") + " " +
                    Quote(command) + " --info " + Quote(infoFile);
  for (const auto& a : args) cmd += " " + Quote(a);
  return RunShell(cmd);
}

base::Result<boost::json::value> ClientJson(const std::string& infoFile, const std::string& command,
                                            const std::vector<std::string>& args) {
  ClientRun run = RunClient(infoFile, command, args);
  if (run.status != 0)
    return base::Errorf("client {} failed ({}): {}", command, run.status, run.out);
  boost::system::error_code ec;
  // RunShell merges stderr into the output, so the client must print nothing but the JSON on
  // either stream.
  auto v = boost::json::parse(QuoteIntegers(run.out), ec);
  if (ec) return base::Errorf("client {} printed no JSON: {}", command, run.out);
  return v;
}

// Returns nullopt when the client fails or its answer has no boolean Ready, so callers can tell
// that from a relay that answers false.
std::optional<bool> RelayReady(const std::string& infoFile, const std::string& url) {
  auto v = ClientJson(infoFile, "getaddr", {"--url", url});
  if (!v.ok() || !v.value().is_object() || !v.value().as_object().contains("Ready")) {
    return std::nullopt;
  }
  const auto& r = v.value().as_object().at("Ready");
  return r.is_bool() ? std::optional<bool>(r.as_bool()) : std::nullopt;
}

// Strings come back unchanged, without a check for digits; a double or any other kind gives an
// empty string.
std::string IntegerText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  return "";
}

}  // namespace e2e
