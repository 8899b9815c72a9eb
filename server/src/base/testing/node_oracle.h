#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace testutil {

/// The project's source directory (from the test environment, or the current
/// directory).
std::string SourceDir();

/// Runs `node <script>` (a path relative to the source directory) with the
/// given JSON on standard input and returns the JSON it prints. The scripts
/// drive an independent Ethereum library, so our primitives are checked
/// against another implementation.
base::Result<boost::json::value> RunNodeOracle(const std::string& script,
                                               const boost::json::value& input);

/// Connection details of the development chain started by the test fixture:
/// the JSON written by scripts/devchain (keys "rpcUrl", "chainId", "hub",
/// "recipient", "accounts", ...). An error when no chain runs for the tests.
base::Result<boost::json::object> DevchainInfo();

/// An account of the development chain that no other test uses.
struct FundedAccount {
  std::string address;     // 0x-prefixed, checksummed
  std::string privateKey;  // 0x-prefixed hex
};

/// Makes `count` fresh random accounts with `balanceWei` each (anvil's
/// anvil_setBalance) on the chain at `rpcUrl`.
base::Result<std::vector<FundedAccount>> NewFundedAccounts(
    const std::string& rpcUrl, int count = 1,
    const std::string& balanceWei = "100000000000000000000");

}  // namespace testutil
