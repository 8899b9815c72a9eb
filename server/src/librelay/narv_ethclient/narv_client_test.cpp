// NarvClient against a fake JSON-RPC server: the exact requests it sends,
// and what it makes of answers that a real node cannot be made to give.

#include "librelay/narv_ethclient/narv_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eth/hex.h"
#include "eth/private_key.h"
#include "eth/signer.h"
#include "eth/testing/test_bytes.h"
#include "librelay/narv_ethclient/testing/transaction_json.h"
#include "rpc/client.h"
#include "rpc/testing/fake_server.h"
#include "utils/log.h"
#include "utils/testing/log_capture.h"

namespace ethclient {
namespace {
namespace json = boost::json;
using rpc::testing::FakeServer;
using rpc::testing::Reply;

// Each test scripts a fake server with one reply per method, calls the client through IClient, and
// compares the request text, the decoded value or the error message. The fixture gives every test
// its own server, client and log capture, so request ids and recorded requests start afresh. The
// helpers at the top build well-formed answers, which tests of bad input then damage or replace.
// Most error texts are compared in full, so a change of wording in the client or its decoders
// shows up here. The last test has no fixture, since it is about creating clients.
constexpr int64_t kDefaultGasPrice = 1000000000;

// The address is given in mixed case while its wire form below is in lower case, so the request
// tests also fix the case in which the client writes hex.
const eth::Address kAccount =
    eth::Address::FromHex("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
const eth::Address kHub =
    eth::Address::FromHex("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();
const eth::Hash kHash = eth::Hash::FromHex("0x" + std::string(64, 'A')).value();
// Three different topics, so a request that mixes up their order or position does not compare
// equal.
const eth::Hash kTopic0 = eth::Hash::FromHex("0x" + std::string(63, '0') + "1").value();
const eth::Hash kTopic1 = eth::Hash::FromHex("0x" + std::string(63, '0') + "2").value();
const eth::Hash kTopic2 = eth::Hash::FromHex("0x" + std::string(63, '0') + "3").value();

// Wire forms of the values above.
const std::string kAccountHex = R"("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed")";
const std::string kHubHex = R"("0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359")";
const std::string kHashHex = "\"0x" + std::string(64, 'a') + "\"";

// Serves as the answer for headers and for blocks, as both operations use the same method. The
// number 0x3e8 is 1000; tests that check decoding rely on this value and on the timestamp.
json::object HeaderJson() {
  return {{"hash", "0x" + std::string(64, 'b')},
          {"parentHash", "0x" + std::string(64, 'c')},
          {"number", "0x3e8"},
          {"timestamp", "0x6b2a9165"},
          {"gasLimit", "0x1c9c380"},
          {"gasUsed", "0x0"},
          {"transactions", json::array{}}};
}

// The data "0x" stands for no bytes at all, which is valid for a log.
json::object LogJson() {
  return {{"address", kHub.Hex()},
          {"topics", json::array{kTopic0.Hex()}},
          {"data", "0x"},
          {"blockNumber", "0x1"},
          {"transactionHash", kHash.Hex()},
          {"transactionIndex", "0x0"},
          {"blockHash", kHash.Hex()},
          {"logIndex", "0x0"},
          {"removed", false}};
}

// There is no "contractAddress" key, and the receipt must still decode: SendsExactRequests expects
// no error from it. The gas 0x5208 is 21000.
json::object ReceiptJson() {
  return {{"status", "0x1"},          {"transactionHash", kHash.Hex()},
          {"blockHash", kHash.Hex()}, {"blockNumber", "0x1"},
          {"gasUsed", "0x5208"},      {"logs", json::array{}}};
}

// The EIP-155 example transaction (nonce 9, 20 gwei, 21000 gas, 1 ether to
// 0x3535.., key 0x4646.., chain 1) and its published raw form.
eth::Transaction Eip155Example() {
  eth::Transaction tx;
  tx.nonce = 9;
  tx.gasPrice = 20000000000;
  tx.gas = 21000;
  tx.to = eth::Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = eth::BigInt("1000000000000000000");
  auto key = eth::PrivateKey::FromBytes(
      eth::DecodeHexNoPrefix("4646464646464646464646464646464646464646464646464646464646464646")
          .value());
  // Chain id 1 gives a v of 37 or 38, by 1 * 2 + 35 plus the recovery id.
  return eth::SignEip155(tx, key.value(), 1).value();
}
// Comparing the raw form byte for byte works only because signing is deterministic: the same key
// and transaction give the same signature each time.
const char* kEip155ExampleRaw =
    "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025"
    "a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb70330"
    "4b3800ccf555c9f3dc64214b297fb1966a3b6d83";

using testing::TransactionJson;

/// A JSON string of `s`.
json::value J(const std::string& s) {
  // String literals in the case tables become JSON values by themselves; strings computed at run
  // time go through this helper.
  return json::string(s);
}

/// A full call message: every optional key is sent.
eth::CallMsg FullCall() {
  eth::CallMsg msg;
  msg.from = kAccount;
  msg.to = kHub;
  // In the expected JSON below, the gas 100000 is 0x186a0 and the price 20000000000 is
  // 0x4a817c800.
  msg.gas = 100000;
  msg.gasPrice = eth::BigInt(20000000000);
  msg.value = eth::BigInt(0);  // set, though zero: still sent
  msg.data = {0x40, 0x5c, 0xec, 0x67};
  return msg;
}
// The order of the keys matters, because the request is compared as text and not as parsed JSON.
const std::string kFullCallJson =
    R"({"from":)" + kAccountHex + R"(,"to":)" + kHubHex +
    R"(,"data":"0x405cec67","value":"0x0","gas":"0x186a0","gasPrice":"0x4a817c800"})";

class NarvClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's URL is plain HTTP, so nothing is sent at creation and the first recorded
    // request belongs to the test.
    auto c = NewEthClient(server_.Url(), kDefaultGasPrice);
    ASSERT_TRUE(c.ok()) << c.err.Message();
    client_ = c.value();
  }

  // A later call for the same method replaces the earlier answer, which the loops over cases
  // depend on. The handler holds its own copy of the result, as it runs after this function has
  // returned.
  void Answer(const std::string& method, json::value result) {
    server_.On(method, [result](const json::array&) { return Reply::Result(result); });
  }
  // For replies that are not a plain result: JSON-RPC errors, and objects that lack the required
  // keys.
  void AnswerWith(const std::string& method, Reply reply) {
    server_.On(method, [reply](const json::array&) { return reply; });
  }

  // Members are destroyed in reverse order, so the client goes away while its server is still
  // there. Keep server_ above client_.
  FakeServer server_;
  std::shared_ptr<IClient> client_;
  utils::testing::LogCapture log_;
};

TEST_F(NarvClientTest, SendsExactRequests) {
  // With only the sender set, the request must leave out data, value, gas and price, but still
  // carry "to" as null.
  eth::CallMsg bare;  // no "to", no data, value, gas or price
  bare.from = kAccount;
  eth::FilterQuery hubEvents;
  hubEvents.addresses = {kHub};
  // An empty position, in the middle or at the end, must be sent as null, and a position with two
  // topics as a list of both. With no block range given, the request asks from "0x0" to "latest".
  hubEvents.topics = {{kTopic0}, {}, {kTopic1, kTopic2}, {}};
  eth::FilterQuery range;
  // Both bounds are sent as hex quantities without leading zeros: 5 is 0x5 and 10 is 0xa.
  range.fromBlock = eth::BigInt(5);
  range.toBlock = eth::BigInt(10);

  struct Case {
    const char* method;
    json::value answer;
    // Returns only the error, so operations with different result types fit into one table.
    std::function<base::Error(IClient&)> call;
    std::string params;
  };
  std::vector<Case> cases = {
      {"eth_getBalance", "0x1", [](IClient& c) { return c.BalanceAt(kAccount, {}).err; },
       "[" + kAccountHex + R"(,"latest"])"},
      {"eth_getBalance", "0x1",
       [](IClient& c) { return c.BalanceAt(kAccount, eth::BigInt(255)).err; },
       "[" + kAccountHex + R"(,"0xff"])"},
      {"eth_getBlockByNumber", HeaderJson(), [](IClient& c) { return c.BlockByNumber({}).err; },
       R"(["latest",false])"},
      {"eth_call", "0x", [](IClient& c) { return c.CallContract(FullCall(), {}).err; },
       "[" + kFullCallJson + R"(,"latest"])"},
      {"eth_call", "0x", [bare](IClient& c) { return c.CallContract(bare, eth::BigInt(16)).err; },
       R"([{"from":)" + kAccountHex + R"(,"to":null},"0x10"])"},
      {"eth_getCode", "0x", [](IClient& c) { return c.CodeAt(kHub, {}).err; },
       "[" + kHubHex + R"(,"latest"])"},
      {"eth_getCode", "0x", [](IClient& c) { return c.CodeAt(kHub, eth::BigInt(0)).err; },
       "[" + kHubHex + R"(,"0x0"])"},
      {"eth_estimateGas", "0x5208", [](IClient& c) { return c.EstimateGas(FullCall()).err; },
       "[" + kFullCallJson + "]"},
      {"eth_getLogs", json::array{},
       [hubEvents](IClient& c) { return c.FilterLogs(hubEvents).err; },
       R"([{"address":[)" + kHubHex + R"(],"topics":[[")" + kTopic0.Hex() + R"("],null,[")" +
           kTopic1.Hex() + R"(",")" + kTopic2.Hex() +
           R"("],null],"fromBlock":"0x0","toBlock":"latest"}])"},
      {"eth_getLogs", json::array{}, [range](IClient& c) { return c.FilterLogs(range).err; },
       R"([{"address":[],"topics":[],"fromBlock":"0x5","toBlock":"0xa"}])"},
      {"eth_getBlockByNumber", HeaderJson(), [](IClient& c) { return c.HeaderByNumber({}).err; },
       R"(["latest",false])"},
      {"eth_getBlockByNumber", HeaderJson(),
       [](IClient& c) { return c.HeaderByNumber(eth::BigInt(1000)).err; }, R"(["0x3e8",false])"},
      {"net_version", "1337", [](IClient& c) { return c.NetworkID().err; }, "[]"},
      {"eth_getTransactionCount", "0x0", [](IClient& c) { return c.NonceAt(kAccount, {}).err; },
       "[" + kAccountHex + R"(,"latest"])"},
      {"eth_getTransactionCount", "0x0",
       [](IClient& c) { return c.NonceAt(kAccount, eth::BigInt(988)).err; },
       "[" + kAccountHex + R"(,"0x3dc"])"},
      {"eth_getCode", "0x", [](IClient& c) { return c.PendingCodeAt(kHub).err; },
       "[" + kHubHex + R"(,"pending"])"},
      {"eth_getTransactionCount", "0x0", [](IClient& c) { return c.PendingNonceAt(kAccount).err; },
       "[" + kAccountHex + R"(,"pending"])"},
      {"eth_sendRawTransaction", J(kHash.Hex()),
       [](IClient& c) { return c.SendTransaction(Eip155Example()); },
       std::string(R"([")") + kEip155ExampleRaw + R"("])"},
      {"eth_getStorageAt", J("0x" + std::string(64, '0')),
       [](IClient& c) { return c.StorageAt(kHub, kTopic1, {}).err; },
       "[" + kHubHex + R"(,")" + kTopic1.Hex() + R"(","latest"])"},
      {"eth_gasPrice", "0x1", [](IClient& c) { return c.SuggestGasPrice().err; }, "[]"},
      {"eth_getTransactionByHash", TransactionJson(Eip155Example()),
       [](IClient& c) { return c.TransactionByHash(kHash).err; }, "[" + kHashHex + "]"},
      {"eth_getTransactionReceipt", ReceiptJson(),
       [](IClient& c) { return c.TransactionReceipt(kHash).err; }, "[" + kHashHex + "]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Answer(c.method, c.answer);
    base::Error err = c.call(*client_);
    EXPECT_FALSE(err) << c.method << ": " << err.Message();
    auto requests = server_.Requests();
    // The server keeps every request of the test, so after case i there must be i + 1. This also
    // shows that each operation sends exactly one request, with no hidden extra call.
    ASSERT_EQ(requests.size(), i + 1) << c.method;
    // Ids count from 1 for each client.
    EXPECT_EQ(requests.back().body, R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                                        R"(,"method":")" + c.method + R"(","params":)" + c.params +
                                        "}");
  }
}

TEST_F(NarvClientTest, DecodesAnswers) {
  Answer("eth_getBalance", "0x21e19e0c9bab2400000");  // 10000 ether: wider than 64 bits
  EXPECT_EQ(client_->BalanceAt(kAccount, {}).value(), eth::BigInt("10000000000000000000000"));

  // Unlike the other numbers, this one is decimal text: "1337" is 1337 and not 0x1337.
  Answer("net_version", "1337");
  EXPECT_EQ(client_->NetworkID().value(), 1337);

  Answer("eth_getTransactionCount", "0x2a");
  EXPECT_EQ(client_->PendingNonceAt(kAccount).value(), 42u);

  Answer("eth_call", "0x0000000000000000000000000000000000000000000000000000000000000007");
  auto data = client_->CallContract(FullCall(), {});
  ASSERT_EQ(data.value().size(), 32u);
  // The word is big-endian, so the 7 is in the last of its 32 bytes.
  EXPECT_EQ(data.value()[31], 7);

  Answer("eth_getBlockByNumber", HeaderJson());
  auto header = client_->HeaderByNumber({});
  ASSERT_TRUE(header.ok()) << header.err.Message();
  EXPECT_EQ(header.value().number, 1000);
  EXPECT_EQ(header.value().time, 1797951845u);

  // The same log twice must come back as two entries; the client does not drop duplicates.
  Answer("eth_getLogs", json::array{LogJson(), LogJson()});
  auto logs = client_->FilterLogs({});
  ASSERT_TRUE(logs.ok()) << logs.err.Message();
  EXPECT_EQ(logs.value().size(), 2u);

  Answer("eth_getTransactionByHash", TransactionJson(Eip155Example()));
  auto tx = client_->TransactionByHash(kHash);
  ASSERT_TRUE(tx.ok()) << tx.err.Message();
  // The answer was built from the example transaction, so equality means that every compared field
  // survived the way through JSON and back.
  EXPECT_EQ(tx.value().first, Eip155Example());
  EXPECT_TRUE(tx.value().second);  // "blockNumber" null: pending

  // A node that returns nothing but null for the hash of a sent
  // transaction has still accepted it.
  Answer("eth_sendRawTransaction", nullptr);
  EXPECT_FALSE(client_->SendTransaction(Eip155Example()));
}

TEST_F(NarvClientTest, ZeroGasPriceBecomesTheDefault) {
  struct Case {
    const char* answer;
    eth::BigInt want;
    bool logged;
  } cases[] = {
      {"0x0", kDefaultGasPrice, true},
      {"0x1", 1, false},
      {"0x4a817c800", 20000000000, false},
  };
  for (const auto& c : cases) {
    // Removes the lines of the previous case, so each case is judged by its own output.
    log_.Clear();
    Answer("eth_gasPrice", c.answer);
    auto price = client_->SuggestGasPrice();
    ASSERT_TRUE(price.ok()) << price.err.Message();
    EXPECT_EQ(price.value(), c.want) << c.answer;
    auto lines = log_.Lines();
    if (c.logged) {
      // The whole list is compared, so the line must appear once and nothing else may be logged.
      EXPECT_EQ(lines, std::vector<std::string>{"New gasPrice is 1000000000"});
    } else {
      // lines[0] is evaluated only when the check fails, and then the list has at least one entry.
      EXPECT_TRUE(lines.empty()) << c.answer << ": " << lines[0];
    }
  }

  // The default replaces a suggested 0 only. A node that fails to give a price must lead to an
  // error, not to a price the node never named.
  AnswerWith("eth_gasPrice", Reply::Error(-32000, "oracle down"));
  EXPECT_EQ(client_->SuggestGasPrice().err.Message(), "oracle down");
  // "0x00" is a malformed quantity and not another way to write 0, so it is refused and does not
  // select the default.
  Answer("eth_gasPrice", "0x00");
  EXPECT_EQ(client_->SuggestGasPrice().err.Message(),
            R"(invalid eth_gasPrice result: invalid quantity "0x00": leading zero digits)");
  // The log was last cleared before the third case, which logs nothing, so this covers the two
  // failures above: neither may announce a new price.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(NarvClientTest, EstimateAddsHeadroomOnlyToAnEstimate) {
  Answer("eth_estimateGas", "0x5208");
  // 0x5208 is 21000, and 21000 + 20000 = 41000.
  EXPECT_EQ(client_->EstimateGas(FullCall()).value(), 41000u);

  AnswerWith("eth_estimateGas", Reply::Error(3, "execution reverted"));
  auto failed = client_->EstimateGas(FullCall());
  EXPECT_EQ(failed.err.Message(), "execution reverted");

  // This estimate is 4096 below 2^64. Adding 20000 would wrap around to 15904, far too little gas,
  // so the client must report an error instead.
  Answer("eth_estimateGas", "0xfffffffffffff000");
  EXPECT_EQ(client_->EstimateGas(FullCall()).err.Message(),
            "gas estimate 18446744073709547520 leaves no room for 20000 more");
}

TEST_F(NarvClientTest, NodeFailuresBecomeErrors) {
  AnswerWith("eth_sendRawTransaction", Reply::Error(-32000, "nonce too low"));
  EXPECT_EQ(client_->SendTransaction(Eip155Example()).Message(), "nonce too low");

  // A reply with neither "result" nor "error" is a fault of its own and must not be taken for a
  // null result.
  AnswerWith("eth_getTransactionCount", Reply::Object({{"jsonrpc", "2.0"}}));
  EXPECT_EQ(client_->PendingNonceAt(kAccount).err.Message(), "no result in JSON-RPC response");

  // A null answer means the node has no such block or transaction (yet).
  Answer("eth_getBlockByNumber", nullptr);
  Answer("eth_getTransactionReceipt", nullptr);
  Answer("eth_getTransactionByHash", nullptr);
  // The four calls are made while the list is built, so all the answers must be set before this
  // line.
  for (const base::Error& err :
       {client_->HeaderByNumber(eth::BigInt(1) << 40).err, client_->BlockByNumber({}).err,
        client_->TransactionReceipt(kHash).err, client_->TransactionByHash(kHash).err}) {
    EXPECT_EQ(err.Message(), "not found");
    // The kind is checked as well as the text, so callers can recognise a missing block or
    // transaction without comparing messages.
    EXPECT_EQ(err.Kind(), base::ErrorKind::kNotFound);
  }

  // Null is no answer for the other operations.
  Answer("eth_getBalance", nullptr);
  EXPECT_EQ(client_->BalanceAt(kAccount, {}).err.Message(),
            "invalid eth_getBalance result: not a string: null");
}

// A node that takes replay-protected transactions only says so in its own
// words around one phrase; the refusal keeps the node's text and gets its
// kind, which the engine's fallback to a chain id reads.
TEST_F(NarvClientTest, RefusalOfUnprotectedTransactionsIsRecognisedInAnyWording) {
  // The complete phrase is what counts. The second case has text on both sides of it and still
  // matches; the last one lacks "(EIP-155)" and does not.
  const std::string phrase = "only replay-protected (EIP-155) transactions allowed over RPC";
  struct Case {
    std::string message;
    base::ErrorKind kind;
  } cases[] = {
      {phrase, base::ErrorKind::kUnprotectedRefused},
      {"rejected by provider: " + phrase + " (see the docs)", base::ErrorKind::kUnprotectedRefused},
      {"invalid sender", base::ErrorKind::kUnspecified},
      {"only replay-protected transactions allowed", base::ErrorKind::kUnspecified},
  };
  for (const auto& c : cases) {
    AnswerWith("eth_sendRawTransaction", Reply::Error(-32000, c.message));
    base::Error err = client_->SendTransaction(Eip155Example());
    // The node's wording must come through unchanged even when the error gets a special kind.
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Kind(), c.kind) << c.message;
    // All four refusals are replies of the node, so IsAnswer holds whatever the kind.
    EXPECT_TRUE(err.IsAnswer()) << c.message;
  }
}

TEST_F(NarvClientTest, InvalidNetVersionIsQuoted) {
  // Only a string of decimal digits is accepted: hex, a sign, a space, an empty string and a JSON
  // number are all refused. A string is quoted with its control characters escaped, so the message
  // stays on one line; any other value is quoted as its JSON text.
  struct Case {
    json::value answer;
    std::string want;
  } cases[] = {
      {"0x539", R"(invalid net_version result "0x539")"},
      {"", R"(invalid net_version result "")"},
      {"-1", R"(invalid net_version result "-1")"},
      {" 1337", R"(invalid net_version result " 1337")"},
      {"13\n37", R"(invalid net_version result "13\n37")"},
      {1337, R"(invalid net_version result "1337")"},
      {nullptr, R"(invalid net_version result "null")"},
      {json::array{"1"}, R"(invalid net_version result "[\"1\"]")"},
      // A decimal too long for any chain id is refused before it is read,
      // and only the start of it is quoted.
      {J(std::string(400000, '7')),
       R"(invalid net_version result ")" + std::string(64, '7') + R"("... (400000 bytes))"},
      {J(std::string(70, '\n')),
       R"(invalid net_version result ")" + eth::testing::Repeat("\\n", 64) + R"("... (70 bytes))"},
  };
  // In the two long cases the quote stops after 64 bytes of the answer, counted before escaping:
  // 64 of the 70 line breaks are kept and appear as 128 characters.
  for (const auto& c : cases) {
    Answer("net_version", c.answer);
    EXPECT_EQ(client_->NetworkID().err.Message(), c.want) << json::serialize(c.answer);
  }
}

TEST_F(NarvClientTest, MalformedAnswersAreErrors) {
  struct Case {
    const char* method;
    json::value answer;
    std::function<base::Error(IClient&)> call;
    const char* want;
  };
  // Several cases lie just past a limit: 0x1 with 16 zeros is 2^64, one more than a 64-bit value
  // holds, and 0x1 with 64 zeros is 2^256. The very long ones check that the message gives the
  // number of digits without repeating them.
  std::vector<Case> cases = {
      {"eth_getBalance", 12, [](IClient& c) { return c.BalanceAt(kAccount, {}).err; },
       "invalid eth_getBalance result: not a string: 12"},
      {"eth_getBalance", "0x", [](IClient& c) { return c.BalanceAt(kAccount, {}).err; },
       R"(invalid eth_getBalance result: invalid quantity "0x")"},
      {"eth_getTransactionCount", "0x10000000000000000",
       [](IClient& c) { return c.PendingNonceAt(kAccount).err; },
       "invalid eth_getTransactionCount result: invalid quantity: 17 digits, more than the 16 of "
       "a 64-bit value"},
      // Quantities longer than their type are refused before parsing (a
      // 400,000-digit nonce once took seconds inside the nonce lock), and
      // the error names the method or the field, not the digits.
      {"eth_getTransactionCount", J("0x" + std::string(400000, 'f')),
       [](IClient& c) { return c.PendingNonceAt(kAccount).err; },
       "invalid eth_getTransactionCount result: invalid quantity: 400000 digits, more than the "
       "16 of a 64-bit value"},
      {"eth_getBalance", J("0x1" + std::string(64, '0')),
       [](IClient& c) { return c.BalanceAt(kAccount, {}).err; },
       "invalid eth_getBalance result: invalid quantity: 65 digits, more than the 64 of a 256-bit "
       "value"},
      {"eth_gasPrice", J("0x" + std::string(400000, '1')),
       [](IClient& c) { return c.SuggestGasPrice().err; },
       "invalid eth_gasPrice result: invalid quantity: 400000 digits, more than the 64 of a "
       "256-bit value"},
      {"eth_getBlockByNumber",
       [] {
         // Starts from a valid header and spoils a single field, so the error can only come from
         // the timestamp.
         json::object h = HeaderJson();
         h["timestamp"] = "0x" + std::string(400000, '1');
         return h;
       }(),
       [](IClient& c) { return c.HeaderByNumber({}).err; },
       R"(invalid header: field "timestamp": invalid quantity: 400000 digits, more than the 16 )"
       "of a 64-bit value"},
      {"eth_getTransactionCount", "-0x1", [](IClient& c) { return c.NonceAt(kAccount, {}).err; },
       R"(invalid eth_getTransactionCount result: invalid quantity "-0x1")"},
      {"eth_getCode", "0xabc", [](IClient& c) { return c.CodeAt(kHub, {}).err; },
       "invalid eth_getCode result: hex string of odd length"},
      {"eth_call", "abcd", [](IClient& c) { return c.CallContract(FullCall(), {}).err; },
       "invalid eth_call result: hex string without 0x prefix"},
      {"eth_getStorageAt", "0xzz", [](IClient& c) { return c.StorageAt(kHub, kHash, {}).err; },
       "invalid eth_getStorageAt result: invalid hex string"},
      {"eth_getLogs", "0x", [](IClient& c) { return c.FilterLogs({}).err; },
       R"(invalid logs: not a list: "0x")"},
      {"eth_getBlockByNumber", json::object{{"hash", kHash.Hex()}},
       [](IClient& c) { return c.HeaderByNumber({}).err; },
       R"(invalid header: field "parentHash": missing)"},
      {"eth_getTransactionReceipt", json::object{{"status", 1}},
       [](IClient& c) { return c.TransactionReceipt(kHash).err; },
       R"(invalid receipt: field "status": not a string: 1)"},
  };
  for (const auto& c : cases) {
    Answer(c.method, c.answer);
    // The full text is compared, so each message must name the method or the field at fault.
    EXPECT_EQ(c.call(*client_).Message(), c.want) << c.method;
  }
}

TEST_F(NarvClientTest, UnsendableArgumentsSendNothing) {
  eth::CallMsg negative = FullCall();
  negative.value = eth::BigInt(-1);
  eth::Transaction unencodable = Eip155Example();
  // 2^256 is one more than the largest value a transaction can carry.
  unencodable.value = eth::BigInt(1) << 256;
  eth::FilterQuery below;
  below.toBlock = eth::BigInt(-12);

  EXPECT_EQ(client_->NonceAt(kAccount, eth::BigInt(-12)).err.Message(), "invalid block number -12");
  EXPECT_EQ(client_->HeaderByNumber(eth::BigInt(-1)).err.Message(), "invalid block number -1");
  EXPECT_EQ(client_->FilterLogs(below).err.Message(), "invalid block number -12");
  EXPECT_EQ(client_->CallContract(negative, {}).err.Message(), "invalid value -1: negative");
  // Only the presence of an error is checked here, not its wording.
  EXPECT_TRUE(client_->SendTransaction(unencodable));
  // The arguments must be refused before anything goes out. This check comes last, so it covers
  // all five calls above.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(NarvClientTest, NotificationsNeedAStreamingConnection) {
  // The fixture's client uses HTTP, where the server cannot send anything unasked. The call must
  // return an error and not a subscription that stays silent.
  auto sub = client_->SubscribeFilterLogs({}, [](const eth::Log&) {});
  EXPECT_EQ(sub.err.Message(), "notifications not supported");
}

TEST_F(NarvClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  // The answer is the last byte of the account asked about.
  server_.On("eth_getTransactionCount", [](const json::array& params) {
    auto a = eth::AddressFromRpc(params.at(0).as_string()).value();
    // The answer depends on the request, so a reply handed to the wrong thread shows up as a wrong
    // number.
    return Reply::Result(J(eth::ToQuantity(uint64_t{a.data()[19]})));
  });
  constexpr int kThreads = 16, kCalls = 50;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference.
    threads.emplace_back([&, t] {
      eth::Address a = kAccount;
      // The thread number becomes the last byte of the address, so thread 5 must read the nonce 5
      // in all its 50 calls.
      a.data()[19] = static_cast<uint8_t>(t);
      for (int i = 0; i < kCalls; ++i) {
        auto n = client_->PendingNonceAt(a);
        if (!n.ok() || n.value() != static_cast<uint64_t>(t)) ++wrong[t];
      }
    });
  }
  // The counters and the recorded requests are read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  std::vector<uint64_t> ids;
  for (const auto& r : server_.Requests()) ids.push_back(r.id.to_number<uint64_t>());
  // Requests from different threads arrive in no fixed order, so the ids are sorted before they
  // are compared.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), size_t{kThreads * kCalls});
  // 16 threads with 50 calls each must use the ids 1 to 800, with no gap and no duplicate; a
  // counter that is not atomic could give one id twice.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
}

TEST(NewEthClient, SchemeDecidesAtCreation) {
  auto ftp = NewEthClient("ftp://127.0.0.1:8545", kDefaultGasPrice);
  EXPECT_EQ(ftp.err.Message(), R"(no known transport for URL scheme "ftp")");

  uint16_t closedPort;
  {
    // The server exists just long enough to get a port. When the block ends it is gone, and
    // nothing listens on that port any more.
    FakeServer gone;
    closedPort = gone.Port();
  }
  auto stopped = NewEthClient("http://127.0.0.1:" + std::to_string(closedPort), kDefaultGasPrice);
  // Creation succeeds although no server is there, because an HTTP client connects only with its
  // first request.
  ASSERT_TRUE(stopped.ok()) << stopped.err.Message();
  auto id = stopped.value()->NetworkID();
  EXPECT_TRUE(id.err);
  // Only the word "refused" is looked for, so the rest of the message may vary.
  EXPECT_NE(id.err.Message().find("refused"), std::string::npos) << id.err.Message();
}

}  // namespace
}  // namespace ethclient
