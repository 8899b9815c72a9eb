#include "rpc/endpoint.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(Endpoint, ReadsEachTransport) {
  struct Case {
    const char* url;
    Transport transport;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
    const char* display;
  } cases[] = {
      {"http://127.0.0.1:8545", Transport::kHttp, false, "127.0.0.1", "8545", "127.0.0.1:8545", "/",
       "http://127.0.0.1:8545"},
      {"HTTPS://node.example/v3/key?x=1#frag", Transport::kHttp, true, "node.example", "443",
       "node.example", "/v3/key?x=1", "https://node.example"},
      {"ws://[::1]:8546/ws", Transport::kWebSocket, false, "::1", "8546", "[::1]:8546", "/ws",
       "ws://[::1]:8546"},
      {"wss://node.example", Transport::kWebSocket, true, "node.example", "443", "node.example",
       "/", "wss://node.example"},
      {"http://node.example", Transport::kHttp, false, "node.example", "80", "node.example", "/",
       "http://node.example"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    ASSERT_FALSE(ep.err) << c.url << ": " << ep.err.Message();
    EXPECT_EQ(ep.value().transport, c.transport) << c.url;
    EXPECT_EQ(ep.value().tls, c.tls) << c.url;
    EXPECT_EQ(ep.value().host, c.host) << c.url;
    EXPECT_EQ(ep.value().port, c.port) << c.url;
    EXPECT_EQ(ep.value().hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(ep.value().target, c.target) << c.url;
    EXPECT_EQ(ep.value().display, c.display) << c.url;
    EXPECT_EQ(ep.value().authorization, "") << c.url;
  }
}

TEST(Endpoint, PathsAndStdio) {
  for (const char* path : {"/tmp/geth.ipc", "geth.ipc", "./a:b", "1abc:x"}) {
    auto ep = ParseEndpoint(path);
    ASSERT_FALSE(ep.err) << path;
    EXPECT_EQ(ep.value().transport, Transport::kIpc) << path;
    EXPECT_EQ(ep.value().path, path);
  }
  // "stdio" alone is the standard streams (the form the usage shows); a
  // socket file of that name is reached as "./stdio".
  for (const char* url : {"stdio://", "stdio:", "STDIO:", "stdio", "Stdio"}) {
    auto ep = ParseEndpoint(url);
    ASSERT_FALSE(ep.err) << url;
    EXPECT_EQ(ep.value().transport, Transport::kStdio) << url;
  }
  EXPECT_EQ(ParseEndpoint("./stdio").value().transport, Transport::kIpc);
}

TEST(Endpoint, UserInformationBecomesBasicAuthorisation) {
  auto ep = ParseEndpoint("https://alice:p%40ss@node.example:8443/rpc");
  ASSERT_FALSE(ep.err);
  EXPECT_EQ(ep.value().authorization, "Basic YWxpY2U6cEBzcw==");  // base64("alice:p@ss")
  EXPECT_EQ(ep.value().hostHeader, "node.example:8443");
  EXPECT_EQ(ep.value().target, "/rpc");
}

// What a message may name of a node: scheme, host and port; never the
// user information, path, query or fragment where hosted nodes put their
// keys, nor a socket's path.
TEST(Endpoint, DisplayNamesSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* display;
  } cases[] = {
      {"https://alice:s3cret@node.example:8443/rpc", "https://node.example:8443"},
      {"http://user@127.0.0.1:8545", "http://127.0.0.1:8545"},
      {"https://mainnet.node.example/v3/0123456789abcdef", "https://mainnet.node.example"},
      {"http://127.0.0.1:38545/v3/SECRET?apikey=SECRET&x=1#SECRET", "http://127.0.0.1:38545"},
      {"http://node.example?key=SECRET", "http://node.example"},
      {"http://node.example/#SECRET", "http://node.example"},
      {"ws://key:SECRET@[::1]:8546/ws/SECRET", "ws://[::1]:8546"},
      {"wss://node.example/ws/v3/SECRET", "wss://node.example"},
      {"WSS://Node.Example:443/SECRET", "wss://Node.Example:443"},
      {"/home/op/SECRET/geth.ipc", "ipc socket"},
      {"SECRET.ipc", "ipc socket"},
      {"stdio", "stdio"},
      {"stdio://SECRET", "stdio"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    ASSERT_FALSE(ep.err) << c.url << ": " << ep.err.Message();
    EXPECT_EQ(ep.value().display, c.display) << c.url;
    EXPECT_EQ(ep.value().display.find("SECRET"), std::string::npos) << c.url;
    EXPECT_EQ(ep.value().display.find("s3cret"), std::string::npos) << c.url;
  }
}

TEST(Endpoint, Refusals) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"localhost:8090", "no known transport for URL scheme \"localhost\""},
      {"ftp://node.example", "no known transport for URL scheme \"ftp\""},
      {"Unix:/tmp/x", "no known transport for URL scheme \"unix\""},
      {"http://", "invalid node URL: no host"},
      {"http:/just/a/path", "invalid node URL: no host"},
      {"http://host:/", "invalid node URL: empty port"},
      {"", "empty node URL"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    EXPECT_EQ(ep.err.Message(), c.want) << c.url;
  }
  EXPECT_TRUE(ParseEndpoint("http://host with space/").err);
}

}  // namespace
}  // namespace rpc
