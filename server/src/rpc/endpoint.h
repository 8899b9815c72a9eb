#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rpc {

enum class Transport { kHttp, kWebSocket, kIpc, kStdio };

/// Where and how to reach a node, read from its URL.
struct Endpoint {
  Transport transport = Transport::kHttp;
  bool tls = false;           // https, wss
  std::string host;           // without the brackets of an IPv6 literal
  std::string port;           // as a service name for the resolver: "8545", "80", "443"
  std::string hostHeader;     // the Host header: host and port as written in the URL
  std::string target;         // path and query, "/" when the URL has none
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
  std::string path;           // the IPC socket path
  std::string display;        // for messages: see below
};

/// What messages, log lines and metrics name a node by: for a network URL
/// its scheme, host and port as written ("https://node.example:8443"),
/// never its user information, path, query or fragment (hosted nodes put
/// their API key there); for a local socket or the standard streams a fixed
/// stand-in, never the path.
inline constexpr std::string_view kIpcDisplay = "ipc socket";
inline constexpr std::string_view kStdioDisplay = "stdio";

/// Reads a node URL. "stdio" alone or the scheme "stdio:" is the standard
/// streams; any other text that does not begin with a scheme ("name:") is an
/// IPC socket path; schemes are matched without regard to case. An unknown
/// scheme fails with "no known transport for URL scheme %q".
base::Result<Endpoint> ParseEndpoint(std::string_view url);

}  // namespace rpc
