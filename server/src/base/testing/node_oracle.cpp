/*
 * Lets tests run Node scripts and reach a development chain. A script call passes its JSON through
 * a temporary file, collects what the script prints and parses it; making funded accounts is one
 * such call. The chain's details are read from a JSON file found through the environment. Failures
 * of these steps come back as error results with the script or path where it helps.
 */
#include "base/testing/node_oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testutil {

std::string SourceDir() {
  const char* dir = std::getenv("QUENVAR_SOURCE_DIR");
  return dir ? dir : ".";
}

base::Result<boost::json::value> RunNodeOracle(const std::string& script,
                                               const boost::json::value& input) {
  // A writable array, because mkstemp replaces the X's in place; the later steps use the name it
  // leaves here.
  char path[] = "/tmp/quenvar-oracle-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::Error("mkstemp failed");
  std::string text = boost::json::serialize(input);
  // A short write counts as failure, so the script never starts on cut JSON.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    unlink(path);
    return base::Error("could not write oracle input");
  }
  // popen with "r" gives only the script's output, so its input comes by redirection from the
  // file.
  std::string cmd = "node '" + SourceDir() + "/" + script + "' < '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    unlink(path);
    return base::Error("could not start node");
  }
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Waits for the script to finish, so the input file can go afterwards. The value is a wait
  // status, not the bare exit code: on Linux exit code 1 shows as 256.
  int status = pclose(p);
  unlink(path);
  if (status != 0) return base::Errorf("oracle {} failed with status {}: {}", script, status, out);
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec) return base::Errorf("oracle {} printed no JSON: {}", script, out);
  return v;
}

base::Result<boost::json::object> DevchainInfo() {
  const char* file = std::getenv("QUENVAR_DEVCHAIN_INFO");
  std::string path = file ? file : "";
  // A variable set to nothing counts as unset. With neither variable set the path is
  // ./devchain/info.json.
  if (path.empty()) {
    const char* bin = std::getenv("QUENVAR_BINARY_DIR");
    path = std::string(bin ? bin : ".") + "/devchain/info.json";
  }
  std::ifstream in(path);
  if (!in) return base::Errorf("no development chain info at {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return base::Errorf("bad development chain info at {}", path);
  return v.as_object();
}

base::Result<std::vector<FundedAccount>> NewFundedAccounts(const std::string& rpcUrl, int count,
                                                           const std::string& balanceWei) {
  // Boost.JSON makes an object of a list whose elements are all pairs led by a string.
  auto r = RunNodeOracle("server/src/base/testing/oracle/fund.js",
                         {{"rpcUrl", rpcUrl}, {"count", count}, {"balanceWei", balanceWei}});
  if (!r.ok()) return r.err;
  std::vector<FundedAccount> out;
  if (!r.value().is_array()) return base::Error("fund.js printed no list");
  for (const auto& a : r.value().as_array()) {
    const auto& o = a.as_object();
    out.push_back(
        {std::string(o.at("address").as_string()), std::string(o.at("privateKey").as_string())});
  }
  return out;
}

}  // namespace testutil
