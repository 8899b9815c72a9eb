#pragma once

// What the whole-life scenarios drive besides the daemon: a development
// chain of their own (scripts/devchain, so that a test may move the chain's
// clock and hold its mining back without disturbing others) and the JS relay
// client's command line (e2e/client/relay-client.js) as the owner, the
// sender and the chain's operator.

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace e2e {

/// A development chain in a directory of its own, stopped when the object
/// goes.
class OwnChain {
 public:
  /// Starts a node (scripts/devchain's --node: "anvil", "ganache",
  /// "hardhat") with the hub and the sample recipient deployed in `dir`, a
  /// block every `blockTime` seconds.
  static base::Result<std::unique_ptr<OwnChain>> Start(const std::string& dir,
                                                       const std::string& blockTime = "0.1",
                                                       const std::string& node = "anvil");
  ~OwnChain();
  OwnChain(const OwnChain&) = delete;
  OwnChain& operator=(const OwnChain&) = delete;

  /// scripts/devchain's info.json ("rpcUrl", "hub", "relayOwner", ...).
  const boost::json::object& Info() const { return info_; }
  const std::string& InfoFile() const { return infoFile_; }
  /// A text field of Info(), or of one of its objects ("relayOwner.address").
  std::string Text(const std::string& path) const;
  /// The daemon's flags for this chain: node URL and hub address.
  std::vector<std::string> RelayFlags() const;

 private:
  OwnChain() = default;
  std::string dir_;
  std::string infoFile_;
  boost::json::object info_;
};

/// One run of the JS client's command line.
struct ClientRun {
  int status = -1;  ///< the exit status; -1 when it did not end normally
  std::string out;  ///< standard output and standard error
};

/// Runs `node e2e/client/relay-client.js <command> --info <infoFile> <args>`.
ClientRun RunClient(const std::string& infoFile, const std::string& command,
                    const std::vector<std::string>& args = {});

/// The same, for a command that prints JSON; an error when it failed or
/// printed something else.
base::Result<boost::json::value> ClientJson(const std::string& infoFile, const std::string& command,
                                            const std::vector<std::string>& args = {});

/// "/getaddr"'s Ready of the relay at `url`, asked through the JS client;
/// none when the question fails.
std::optional<bool> RelayReady(const std::string& infoFile, const std::string& url);

/// A JSON integer (however the reader stored it) as decimal text; "" for
/// anything else. Big integers come as doubles from the plain reader, so
/// the client's numbers are read with their exact text instead.
std::string IntegerText(const boost::json::value& v);

}  // namespace e2e
