// Requests built and serialised by the JavaScript test client (big integers
// as bare JSON numbers, Base64 byte fields, keys in other letter cases,
// Base64 broken into lines) decode to exactly the fields the client meant.

#include <gtest/gtest.h>

#include <string>

#include "base/testing/node_oracle.h"
#include "eth/hex.h"
#include "librelay/relay_server/wire/relay_request_json.h"

namespace relay {
namespace {

std::string Text(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

TEST(RelayRequestClientCrossCheck, ClientRequestsDecodeToTheirFields) {
  auto cases = testutil::RunNodeOracle(
      "server/src/librelay/relay_server/wire/testing/client_requests.js", boost::json::object{});
  ASSERT_FALSE(cases.err) << cases.err.Message();
  ASSERT_GE(cases.value().as_array().size(), 10u);
  for (const auto& c : cases.value().as_array()) {
    const auto& o = c.as_object();
    const std::string name = Text(o, "name");
    const auto& want = o.at("want").as_object();
    RelayTransactionRequest r;
    base::Error err = DecodeRelayTransactionRequest(Text(o, "body"), r);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    EXPECT_EQ(r.EncodedFunction, Text(want, "EncodedFunction")) << name;
    EXPECT_EQ(eth::Hex(r.ApprovalData), Text(want, "ApprovalData")) << name;
    EXPECT_EQ(eth::Hex(r.Signature), Text(want, "Signature")) << name;
    EXPECT_EQ(r.From.Hex(), Text(want, "From")) << name;
    EXPECT_EQ(r.To.Hex(), Text(want, "To")) << name;
    EXPECT_EQ(eth::ToDecimal(r.GasPrice), Text(want, "GasPrice")) << name;
    EXPECT_EQ(eth::ToDecimal(r.GasLimit), Text(want, "GasLimit")) << name;
    EXPECT_EQ(eth::ToDecimal(r.RecipientNonce), Text(want, "RecipientNonce")) << name;
    EXPECT_EQ(eth::ToDecimal(r.RelayMaxNonce), Text(want, "RelayMaxNonce")) << name;
    EXPECT_EQ(eth::ToDecimal(r.RelayFee), Text(want, "RelayFee")) << name;
    EXPECT_EQ(r.RelayHubAddress.Hex(), Text(want, "RelayHubAddress")) << name;
    // Our encoder writes what the client writes for its canonical form.
    if (name == "plain" || name == "beyond 64 bits" || name == "negative") {
      EXPECT_EQ(EncodeRelayTransactionRequest(r), Text(o, "body")) << name;
    }
  }
}

}  // namespace
}  // namespace relay
