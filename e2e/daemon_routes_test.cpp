// The routes "/getaddr" and "/relay" of the real daemon on the development
// chain, seen from the JavaScript test client: before the relay is staked
// and ready, and once its scheduled tasks have made it ready, a relayed call
// mined and every refusal of the engine reaching the client with its text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/relay_daemon.h"

namespace e2e {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

constexpr const char* kDriver = "e2e/routes_driver.js";
constexpr const char* kNotReady = R"({"error":"Relay not staked and registered yet"})";

using testing::Field;

// One command of the driver; a failure of the driver fails the test.
json::value Drive(json::object command) {
  return testing::Drive(kDriver, std::move(command));
}

// A daemon of its own (fresh key, own work directory and port) on the
// shared development chain or on the chain `info` names, with the short
// pauses of the test setting.
class RoutesDaemon {
 public:
  explicit RoutesDaemon(const json::object* info = nullptr) {
    if (info) {
      info_ = *info;
    } else {
      auto shared = testutil::DevchainInfo();
      if (shared.err) {
        ADD_FAILURE() << shared.err.Message();
        return;
      }
      info_ = shared.value();
    }
    port_ = FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    daemon_ = std::make_unique<Daemon>(testing::RelayDaemonOptions(
        work_.Path(), Field(info_, "rpcUrl"), Field(info_, "hub"), port_, url_));
    EXPECT_TRUE(testing::Started(*daemon_));
  }

  const json::object& Info() const { return info_; }
  const std::string& Url() const { return url_; }
  Daemon& Process() { return *daemon_; }

  json::value Http(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    json::object c{{"op", "http"}, {"url", url_}, {"method", method}, {"path", path}};
    if (method == "POST") c["body"] = body;
    return Drive(c);
  }

 private:
  testutil::TempDir work_;
  json::object info_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<Daemon> daemon_;
};

void ExpectRelayReply(const json::value& r, const std::string& body) {
  EXPECT_EQ(r.at("status").as_int64(), 200);
  EXPECT_EQ(Field(r, "body"), body);
  const auto& h = r.at("headers");
  EXPECT_EQ(Field(h, "access-control-allow-origin"), "*");
  EXPECT_EQ(Field(h, "access-control-allow-headers"),
            "Content-Type, Authorization, Content-Length, X-Requested-With");
  EXPECT_EQ(Field(h, "access-control-allow-methods"), "GET, POST, OPTIONS");
}

TEST(DaemonRoutes, BeforeReadiness) {
  RoutesDaemon d;
  // Not staked: "/getaddr" says so, whatever the method, and "/relay"
  // refuses every method.
  for (const char* method : {"GET", "POST"}) {
    json::value r = d.Http(method, "/getaddr", "{}");
    EXPECT_EQ(r.at("status").as_int64(), 200);
    EXPECT_EQ(Field(r.at("headers"), "access-control-allow-methods"), "GET, OPTIONS");
    EXPECT_EQ(Field(r.at("headers"), "content-type"), "text/plain; charset=utf-8");
    json::value a = json::parse(Field(r, "body"));
    EXPECT_EQ(a.at("MinGasPrice").as_int64(), 0) << method;
    EXPECT_EQ(a.at("Ready").as_bool(), false);
    EXPECT_EQ(Field(a, "Version"), "0.4.0");
    EXPECT_THAT(Field(a, "RelayServerAddress"), ::testing::MatchesRegex("0x[0-9a-f]{40}"));
  }
  for (const char* method : {"POST", "OPTIONS", "GET"}) {
    ExpectRelayReply(d.Http(method, "/relay", "null"), kNotReady);
  }
  EXPECT_EQ(d.Http("POST", "/relay/x", "null").at("status").as_int64(), 404);
  EXPECT_TRUE(d.Process().WaitForLine("Relay not staked and registered yet"));
  EXPECT_TRUE(d.Process().Running());
}

// On a chain of its own: the node suggests the prices its last blocks paid,
// so the relayed calls of other tests on a shared chain would move the
// relay's price between a reading and the request priced from it. Here only
// this test's own calls move it, and each request is priced after they did.
TEST(DaemonRoutes, ReadyRelayServesAndRefuses) {
  testutil::TempDir chainDir;
  auto chain = OwnChain::Start(chainDir.Path());
  ASSERT_TRUE(chain.ok()) << chain.err.Message();
  RoutesDaemon d(&chain.value()->Info());
  auto accounts = testutil::NewFundedAccounts(Field(d.Info(), "rpcUrl"), 2);
  ASSERT_FALSE(accounts.err) << accounts.err.Message();
  const auto& owner = accounts.value()[0];
  const auto& sender = accounts.value()[1];
  json::value addr = json::parse(Field(d.Http("GET", "/getaddr"), "body"));
  const std::string relayAddress = Field(addr, "RelayServerAddress");

  Drive({{"op", "stake"},
         {"info", d.Info()},
         {"ownerKey", owner.privateKey},
         {"relay", relayAddress}});
  json::value ready = Drive({{"op", "waitReady"}, {"url", d.Url()}, {"timeoutMs", 90000}});
  ASSERT_TRUE(ready.is_object() && ready.as_object().contains("Ready")) << d.Process().Stderr();
  EXPECT_NE(Field(ready, "MinGasPrice"), "0");

  // Ready: a pre-flight and a GET get the headers and an empty body.
  ExpectRelayReply(d.Http("OPTIONS", "/relay"), "");
  ExpectRelayReply(d.Http("GET", "/relay"), "");
  EXPECT_EQ(d.Http("GET", "/relay/x").at("status").as_int64(), 404);

  // A relayed call, checked in full by the client and mined; then one with
  // every key in lower case.
  for (bool lower : {false, true}) {
    json::value r = Drive({{"op", "relay"},
                           {"info", d.Info()},
                           {"url", d.Url()},
                           {"senderKey", sender.privateKey},
                           {"lowerCaseKeys", lower}});
    ASSERT_TRUE(r.is_object() && r.as_object().contains("problems")) << d.Process().Stderr();
    EXPECT_TRUE(r.at("problems").as_array().empty()) << json::serialize(r);
    EXPECT_EQ(json::serialize(r.at("keys")),
              R"(["nonce","gasPrice","gas","to","value","input","v","r","s","hash"])");
    EXPECT_EQ(Field(r, "from"), Field(r, "relayAddress"));
    EXPECT_EQ(r.at("receiptStatus").as_int64(), 1);
    EXPECT_TRUE(r.at("counterRaised").as_bool());
    EXPECT_EQ(Field(r, "lastSender"), Field(r, "sender"));
  }

  // Each refusal reaches the client with the engine's text.
  json::value refusals = Drive(
      {{"op", "refusals"}, {"info", d.Info()}, {"url", d.Url()}, {"senderKey", sender.privateKey}});
  ASSERT_TRUE(refusals.is_object());
  for (const char* name : {"wrongHub", "nullBody", "fee", "gasPrice", "relayMaxNonce", "canRelay",
                           "quote", "deposit", "stringGasPrice"}) {
    ASSERT_TRUE(refusals.as_object().contains(name)) << name << " " << json::serialize(refusals);
    EXPECT_EQ(Field(refusals.at(name), "got"), Field(refusals.at(name), "want")) << name;
  }
  EXPECT_TRUE(d.Process().WaitForLine("Failed to relay"));
  EXPECT_THAT(d.Process().Stderr(), HasSubstr("Relay received gasPrice:: "));
  EXPECT_TRUE(d.Process().Running());
}

}  // namespace
}  // namespace e2e
