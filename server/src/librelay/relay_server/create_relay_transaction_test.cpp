// Relay request processing against a scripted node that plays the hub's view
// functions, behind the real node client and hub binding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/quote.h"
#include "eth/abi/abi.h"
#include "eth/signer.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_request.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/txstore/testing/memory_store.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::FakeNode;
using ::testing::HasSubstr;
using testing::SetNonceCounter;
using ::testing::StartsWith;
using txstore::testing::MemoryStore;
using utils::testing::LogCapture;

const eth::Address kSender =
    eth::Address::FromHex("0x70997970c51812dc3a010c7d01b50e0d17dc79c8").value();
const eth::Address kRecipient =
    eth::Address::FromHex("0xe7f1725e7734ce288f8367e1bb143e90bb3f0512").value();

// The fake node's gas price 1000 with the relay's markup of 10 %.
constexpr int kRelayGasPrice = 1100;

// A request that passes every check of the relay with the fake node's
// default answers.
RelayTransactionRequest GoodRequest() {
  RelayTransactionRequest r;
  r.EncodedFunction = "0xd09de08a";
  r.ApprovalData = {};
  r.Signature = {0x01, 0x02, 0xab, 0xff};
  r.From = kSender;
  r.To = kRecipient;
  r.GasPrice = kRelayGasPrice;
  r.GasLimit = 100000;
  r.RecipientNonce = 4;
  r.RelayMaxNonce = 0;
  r.RelayFee = 10;
  r.RelayHubAddress = testing::FakeHubAddress();
  return r;
}

class CreateRelayTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNonceCounter(0);
    server_ = testing::NewServerFor(node_.Url(), store_);
    ASSERT_FALSE(server_->RefreshGasPrice());
    ASSERT_EQ(server_->GasPrice(), kRelayGasPrice);
  }

  // Requests made since the gas price refresh of the set-up.
  std::vector<std::string> MethodsSinceSetUp() const {
    auto all = node_.Methods();
    return std::vector<std::string>(all.begin() + 1, all.end());
  }

  // The arguments of a hub call, decoded by the hub's ABI.
  eth::abi::NamedValues Args(const std::string& function, const eth::Bytes& data) const {
    auto args = eth::abi::UnpackCall(*node_.HubAbi().FindFunction(function), data);
    EXPECT_TRUE(args.ok()) << args.err.Message();
    return args.value();
  }

  // Sending lists the entries (to skip their nonces), writes entries and
  // undoes them only: any other read or a deletion on this path is a fault.
  void TearDown() override {
    for (const char* op : {"Clear", "GetFirstTransaction", "RemoveTransactionsLessThanNonce",
                           "UpdateTransactionByNonce"}) {
      EXPECT_EQ(store_->Calls(op), 0) << op;
    }
  }

  FakeNode node_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<RelayServer> server_;
  LogCapture log_;
};

TEST_F(CreateRelayTransactionTest, RelaysAnAcceptedRequestAsARelayCallToTheHub) {
  RelayTransactionRequest request = GoodRequest();
  auto r = server_->CreateRelayTransaction(request);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_TRUE(r.value);
  const eth::Transaction& tx = *r.value;

  EXPECT_EQ(tx.to, testing::FakeHubAddress());
  EXPECT_EQ(tx.value, 0);
  EXPECT_EQ(tx.gas, 251587u);  // the hub's requiredGas
  EXPECT_EQ(tx.gasPrice, kRelayGasPrice);
  EXPECT_EQ(tx.nonce, 7u);
  EXPECT_TRUE(tx.v == 27 || tx.v == 28) << tx.v;
  EXPECT_EQ(eth::RecoverSender(tx).value(), server_->Address());
  const auto selector = node_.HubAbi().FindFunction("relayCall")->Selector();
  ASSERT_GE(tx.data.size(), 4u);
  EXPECT_TRUE(std::equal(selector.bytes().begin(), selector.bytes().end(), tx.data.begin()));
  auto args = Args("relayCall", tx.data);
  EXPECT_EQ(args.Get<eth::Address>("from").value(), kSender);
  EXPECT_EQ(args.Get<eth::Address>("to").value(), kRecipient);
  EXPECT_EQ(args.Get<eth::Bytes>("encodedFunction").value(), (eth::Bytes{0xd0, 0x9d, 0xe0, 0x8a}));
  EXPECT_EQ(args.Get<eth::BigInt>("transactionFee").value(), 10);
  EXPECT_EQ(args.Get<eth::BigInt>("gasPrice").value(), kRelayGasPrice);
  EXPECT_EQ(args.Get<eth::BigInt>("gasLimit").value(), 100000);
  EXPECT_EQ(args.Get<eth::BigInt>("nonce").value(), 4);
  EXPECT_EQ(args.Get<eth::Bytes>("signature").value(), request.Signature);
  EXPECT_EQ(args.Get<eth::Bytes>("approvalData").value(), eth::Bytes{});

  EXPECT_THAT(node_.Sent(), ElementsAre(tx));
  EXPECT_THAT(store_->Saved(), ElementsAre(tx));
  EXPECT_EQ(nonceCounter.load(), 8u);
  // Four view calls, the nonce, the send: no price query, no estimate.
  EXPECT_THAT(MethodsSinceSetUp(),
              ElementsAre("eth_call", "eth_call", "eth_call", "eth_call", "eth_getTransactionCount",
                          "eth_sendRawTransaction"));
  for (const char* view : {"canRelay", "requiredGas", "maxPossibleCharge", "balanceOf"}) {
    EXPECT_EQ(node_.Calls(view).size(), 1u) << view;
  }
  // The view calls went in one batch; the nonce and the send alone.
  EXPECT_EQ(node_.Server().Batches(), 1u);
  for (const auto& q : node_.Server().Requests()) {
    EXPECT_EQ(q.batch, q.method == "eth_call" ? 1u : 0u) << q.method;
  }
  // Every view call is made as the relay.
  for (const auto& q : node_.Server().Requests()) {
    if (q.method != "eth_call") continue;
    EXPECT_EQ(q.params.at(0).as_object().at("from").as_string(), server_->Address().Hex());
    EXPECT_EQ(q.params.at(1).as_string(), "latest");
  }
  auto can = Args("canRelay", node_.Calls("canRelay")[0]);
  EXPECT_EQ(can.Get<eth::Address>("relay").value(), server_->Address());
  EXPECT_EQ(can.Get<eth::Address>("from").value(), kSender);
  EXPECT_EQ(can.Get<eth::Address>("to").value(), kRecipient);
  EXPECT_EQ(can.Get<eth::BigInt>("nonce").value(), 4);
  EXPECT_EQ(can.Get<eth::Bytes>("signature").value(), request.Signature);
  EXPECT_EQ(Args("requiredGas", node_.Calls("requiredGas")[0])
                .Get<eth::BigInt>("relayedCallStipend")
                .value(),
            100000);
  auto charge = Args("maxPossibleCharge", node_.Calls("maxPossibleCharge")[0]);
  EXPECT_EQ(charge.Get<eth::BigInt>("gasPrice").value(), kRelayGasPrice);
  EXPECT_EQ(charge.Get<eth::BigInt>("transactionFee").value(), 10);
  EXPECT_EQ(Args("balanceOf", node_.Calls("balanceOf")[0]).Get<eth::Address>("target").value(),
            kRecipient);

  const std::string description =
      "Relay(from=0x70997970C51812dc3A010C7d01b50e0d17dc79C8, "
      "to=0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512)";
  EXPECT_THAT(log_.Lines(),
              ElementsAre("Estimated max charge of relayed tx: 1000 GasLimit of relayed tx: 251587",
                          description + " tx sending",
                          description + " tx sent: " + tx.Hash().Hex() + " (7)"));
}

struct Refusal {
  const char* name;
  std::function<void(RelayTransactionRequest&)> change;
  uint64_t counter;
  std::string message;
  std::vector<std::string> log;  // empty: the message alone
  base::ErrorKind kind;          // what the metrics count it by
};

TEST_F(CreateRelayTransactionTest, RefusesOnItsOwnTermsWithoutAskingTheNode) {
  const eth::Address other =
      eth::Address::FromHex("0x5fbdb2315678afecb367f032d93f642f64180aa3").value();
  const Refusal cases[] = {
      {"another hub",
       [&](auto& r) { r.RelayHubAddress = other; },
       0,
       "Wrong hub address.\nRelay server's hub address: "
       "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B, "
       "request's hub address: 0x5FbDB2315678afecb367f032d93F642f64180aa3\n",
       {},
       base::ErrorKind::kWrongHub},
      {"no hub",
       [](auto& r) { r.RelayHubAddress = eth::Address(); },
       0,
       "Wrong hub address.\nRelay server's hub address: "
       "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B, "
       "request's hub address: 0x0000000000000000000000000000000000000000\n",
       {},
       base::ErrorKind::kWrongHub},
      {"fee below the relay's",
       [](auto& r) { r.RelayFee = 9; },
       0,
       "Unacceptable fee",
       {},
       base::ErrorKind::kUnacceptableFee},
      {"gas price below the relay's",
       [](auto& r) { r.GasPrice = kRelayGasPrice - 1; },
       0,
       "Unacceptable gasPrice",
       {},
       base::ErrorKind::kUnacceptableGasPrice},
      {"negative nonce bound",
       [](auto& r) { r.RelayMaxNonce = -1; },
       0,
       "Unacceptable RelayMaxNonce",
       {"Unacceptable RelayMaxNonce -1"},
       base::ErrorKind::kUnacceptableNonceBound},
      {"nonce bound below the counter",
       [](auto& r) { r.RelayMaxNonce = 11; },
       12,
       "Unacceptable RelayMaxNonce",
       {"Unacceptable RelayMaxNonce 11"},
       base::ErrorKind::kUnacceptableNonceBound},
      {"hub checked before fee",
       [&](auto& r) {
         r.RelayHubAddress = other;
         r.RelayFee = 0;
       },
       0,
       "Wrong hub address.\nRelay server's hub address: "
       "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B, "
       "request's hub address: 0x5FbDB2315678afecb367f032d93F642f64180aa3\n",
       {},
       base::ErrorKind::kWrongHub},
      {"fee checked before gas price",
       [](auto& r) {
         r.RelayFee = 0;
         r.GasPrice = 0;
       },
       0,
       "Unacceptable fee",
       {},
       base::ErrorKind::kUnacceptableFee},
      {"gas price checked before nonce bound",
       [](auto& r) {
         r.GasPrice = 0;
         r.RelayMaxNonce = -5;
       },
       0,
       "Unacceptable gasPrice",
       {},
       base::ErrorKind::kUnacceptableGasPrice},
      {"no call data prefix",
       [](auto& r) { r.EncodedFunction = "0"; },
       0,
       "Invalid EncodedFunction: expected a two-character prefix",
       {"Invalid EncodedFunction: expected a two-character prefix",
        "canRelay failed in server Invalid EncodedFunction: expected a two-character prefix"},
       base::ErrorKind::kInvalidEncodedFunction},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    SetNonceCounter(c.counter);
    LogCapture log;
    size_t requestsBefore = node_.RequestCount();
    RelayTransactionRequest request = GoodRequest();
    c.change(request);
    auto r = server_->CreateRelayTransaction(request);
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_EQ(r.err.Kind(), c.kind);
    EXPECT_FALSE(r.value);
    // The capture drops a line's end, and the hub message ends in its own.
    // A line break inside a message is escaped: one call, one line.
    std::string line = c.message;
    if (line.back() == '\n') line.pop_back();
    line = base::OneLine(line);
    EXPECT_EQ(log.Lines(), c.log.empty() ? std::vector<std::string>{line} : c.log);
    EXPECT_EQ(node_.RequestCount(), requestsBefore);
  }
  EXPECT_TRUE(store_->Saved().empty());
}

TEST_F(CreateRelayTransactionTest, RefusesEveryRequestBeforeTheFirstGasPrice) {
  auto fresh = testing::NewServerFor(node_.Url(), store_);
  size_t requestsBefore = node_.RequestCount();
  RelayTransactionRequest request = GoodRequest();
  request.GasPrice = eth::BigInt(1) << 200;
  auto r = fresh->CreateRelayTransaction(request);
  EXPECT_EQ(r.err.Message(), "Unacceptable gasPrice");
  EXPECT_EQ(node_.RequestCount(), requestsBefore);
}

TEST_F(CreateRelayTransactionTest, AcceptsTermsEqualToTheRelays) {
  SetNonceCounter(12);
  node_.SetPendingNonce(12);
  RelayTransactionRequest request = GoodRequest();
  request.RelayFee = 10;
  request.GasPrice = kRelayGasPrice;
  request.RelayMaxNonce = 12;
  auto r = server_->CreateRelayTransaction(request);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value->nonce, 12u);
}

TEST_F(CreateRelayTransactionTest, CanRelayRefusalNamesTheRequestsParameters) {
  node_.SetCanRelayStatus(3);
  RelayTransactionRequest request = GoodRequest();
  request.EncodedFunction = "0Xd09de08aZZ";  // passed on exactly as received
  request.GasPrice = 20000000000;
  request.GasLimit = 123456;
  request.RecipientNonce = 0;
  request.RelayFee = 70;
  request.RelayMaxNonce = 99;
  const std::string params =
      "EncodedFunction:0Xd09de08aZZ"
      "From:0x70997970C51812dc3A010C7d01b50e0d17dc79C8"
      "To:0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512"
      "GasPrice:20000000000GasLimit:123456Nonce:0Fee:70"
      "AppData:0xSig:0x0102abff";
  auto r = server_->CreateRelayTransaction(request);
  const std::string message = "canRelay() view function returned error code=3. params:" + params;
  EXPECT_EQ(r.err.Message(), message);
  EXPECT_EQ(r.err.Kind(), base::ErrorKind::kCanRelayRefused);
  EXPECT_FALSE(r.value);
  // The characters that were not read as call data are named by place,
  // not copied.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("EncodedFunction: 2 characters from offset 10 are not hexadecimal digit "
                          "pairs and are ignored",
                          message + " " + params));
  // The four view calls went together; nothing was sent.
  EXPECT_THAT(MethodsSinceSetUp(), ElementsAre("eth_call", "eth_call", "eth_call", "eth_call"));

  // Approval data and a large status are written out in full.
  node_.SetCanRelayStatus(0xdeadbeef);
  request.ApprovalData = {0x00, 0x0a};
  r = server_->CreateRelayTransaction(request);
  EXPECT_EQ(r.err.Message(),
            "canRelay() view function returned error code=3735928559. params:EncodedFunction:"
            "0Xd09de08aZZFrom:0x70997970C51812dc3A010C7d01b50e0d17dc79C8To:"
            "0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512GasPrice:20000000000GasLimit:123456"
            "Nonce:0Fee:70AppData:0x000aSig:0x0102abff");
}

// A client's EncodedFunction with a line break, a made-up log line, escape
// bytes and a megabyte of filler: the reply carries it whole, the log line
// is one line, escaped, and holds at most a KiB of each copy.
TEST_F(CreateRelayTransactionTest, CanRelayRefusalLogsTheClientsTextEscapedAndCut) {
  node_.SetCanRelayStatus(2);
  RelayTransactionRequest request = GoodRequest();
  request.EncodedFunction =
      "0x12\n2026/12/25 21:00:00 main.cpp:1: FORGED \x1b[2J\r\xc2\x9b" + std::string(1 << 20, 'a');
  auto r = server_->CreateRelayTransaction(request);
  EXPECT_THAT(r.err.Message(), HasSubstr(request.EncodedFunction));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& refusal = lines[1];
  EXPECT_THAT(refusal, StartsWith("canRelay() view function returned error code=2. params:"
                                  "EncodedFunction:0x12\\n2026/12/25 21:00:00 main.cpp:1: FORGED "
                                  "\\x1b[2J\\r\\xc2\\x9baaa"));
  EXPECT_LT(refusal.size(), 3 * base::kMaxLogTextBytes);
  EXPECT_THAT(refusal, HasSubstr(" more bytes)"));
  for (char ch : refusal) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
}

TEST_F(CreateRelayTransactionTest, EveryNonZeroCanRelayStatusRefusesBeforeSigning) {
  // 1: the relay is not registered; 2: a wrong signature; 3: a wrong nonce;
  // and codes the hub may add later.
  for (uint64_t status : {1ull, 2ull, 3ull, 11ull, 0xffffffffffffffffull}) {
    SCOPED_TRACE(status);
    node_.SetCanRelayStatus(status);
    const size_t before = node_.RequestCount();
    const size_t canRelayCalls = node_.Calls("canRelay").size();
    auto r = server_->CreateRelayTransaction(GoodRequest());
    EXPECT_THAT(r.err.Message(), StartsWith("canRelay() view function returned error code=" +
                                            std::to_string(status) + ". params:"));
    EXPECT_FALSE(r.value);
    // Nothing signed, stored or sent: the view calls were the last
    // questions, and no nonce was asked for.
    auto methods = node_.Methods();
    EXPECT_THAT(std::vector<std::string>(methods.begin() + before, methods.end()),
                Each(Eq("eth_call")));
    EXPECT_EQ(node_.Calls("canRelay").size(), canRelayCalls + 1);
  }
  EXPECT_TRUE(node_.Sent().empty());
  EXPECT_EQ(store_->TotalCalls(), 0);
}

// The four view calls go to the node in one batch, and their results are
// judged in a fixed order: canRelay's error or refusal, requiredGas,
// maxPossibleCharge, balanceOf, then the deposit. Whatever else failed beside
// it, the first failing check is the one reported.
TEST_F(CreateRelayTransactionTest, FirstFailingCheckIsReportedWhateverElseFailed) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // view calls answered with "<function> reverted"
    uint64_t status;                   // canRelay's status
    bool depositLow;
    std::string message;
    std::vector<std::string> log;
  };
  const std::string params =
      "EncodedFunction:0xd09de08aFrom:0x70997970C51812dc3A010C7d01b50e0d17dc79C8"
      "To:0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512GasPrice:1100GasLimit:100000Nonce:4"
      "Fee:10AppData:0xSig:0x0102abff";
  const std::string refusal = "canRelay() view function returned error code=5. params:" + params;
  const std::string low = "Recipient balance too low: 999, maxCharge: 1000";
  const Case cases[] = {
      {"canRelay alone",
       {"canRelay"},
       0,
       false,
       "canRelay reverted",
       {"canRelay reverted", "canRelay failed in server canRelay reverted"}},
      {"requiredGas alone",
       {"requiredGas"},
       0,
       false,
       "requiredGas reverted",
       {"requiredGas reverted"}},
      {"maxPossibleCharge alone",
       {"maxPossibleCharge"},
       0,
       false,
       "maxPossibleCharge reverted",
       {"maxPossibleCharge reverted"}},
      {"balanceOf alone", {"balanceOf"}, 0, false, "balanceOf reverted", {"balanceOf reverted"}},
      {"all four",
       {"canRelay", "requiredGas", "maxPossibleCharge", "balanceOf"},
       0,
       true,
       "canRelay reverted",
       {"canRelay reverted", "canRelay failed in server canRelay reverted"}},
      {"refused by canRelay, the others failing",
       {"requiredGas", "maxPossibleCharge", "balanceOf"},
       5,
       true,
       refusal,
       {refusal + " " + params}},
      {"refused by canRelay with the deposit too low",
       {},
       5,
       true,
       refusal,
       {refusal + " " + params}},
      {"the last three failing",
       {"requiredGas", "maxPossibleCharge", "balanceOf"},
       0,
       false,
       "requiredGas reverted",
       {"requiredGas reverted"}},
      {"charge and deposit failing",
       {"maxPossibleCharge", "balanceOf"},
       0,
       false,
       "maxPossibleCharge reverted",
       {"maxPossibleCharge reverted"}},
      {"required gas failing with the deposit too low",
       {"requiredGas"},
       0,
       true,
       "requiredGas reverted",
       {"requiredGas reverted"}},
      {"deposit failing, as it would be too low",
       {"balanceOf"},
       0,
       true,
       "balanceOf reverted",
       {"balanceOf reverted"}},
      {"the deposit too low alone", {}, 0, true, low, {low}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    auto server = testing::NewServerFor(node.Url(), store_);
    ASSERT_FALSE(server->RefreshGasPrice());
    for (const auto& f : c.failing) node.FailView(f, f + " reverted");
    node.SetCanRelayStatus(c.status);
    if (c.depositLow) node.SetView("balanceOf", FakeNode::Word(999));
    LogCapture log;
    auto r = server->CreateRelayTransaction(GoodRequest());
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(log.Lines(), c.log);
    // One batch of the four view calls; no nonce query, no send.
    EXPECT_EQ(node.Server().Batches(), 1u);
    EXPECT_THAT(node.Methods(),
                ElementsAre("eth_gasPrice", "eth_call", "eth_call", "eth_call", "eth_call"));
    EXPECT_TRUE(node.Sent().empty());
  }
  EXPECT_TRUE(store_->Saved().empty());
}

int CountOf(const std::vector<std::string>& methods, const std::string& method) {
  return static_cast<int>(std::count(methods.begin(), methods.end(), method));
}

// A gate as the daemon's: the balance query's failure and a zero balance
// refuse. It keeps every balance it was given.
struct RecordingGate {
  std::vector<base::Result<eth::BigInt>> seen;

  BalanceGate Fn() {
    return [this](const base::Result<eth::BigInt>& balance) -> base::Error {
      seen.push_back(balance);
      if (balance.err) return balance.err;
      if (balance.value() == 0) return base::Error("Waiting for funding...");
      return {};
    };
  }
};

// The gate's balance is judged once, before any refusal of the engine is
// made or logged, also when several checks fail at once. With no fresh
// shared balance, it is asked in the batch of the view calls, or alone when
// the request fails the relay's own terms.
TEST_F(CreateRelayTransactionTest, GateJudgesTheBalanceBeforeAnyRefusal) {
  const eth::Address other =
      eth::Address::FromHex("0x5fbdb2315678afecb367f032d93f642f64180aa3").value();
  const std::string wrongHub =
      "Wrong hub address.\nRelay server's hub address: 0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B, "
      "request's hub address: 0x5FbDB2315678afecb367f032d93F642f64180aa3\n";
  const std::string params =
      "EncodedFunction:0xd09de08aFrom:0x70997970C51812dc3A010C7d01b50e0d17dc79C8"
      "To:0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512GasPrice:1100GasLimit:100000Nonce:4"
      "Fee:10AppData:0xSig:0x0102abff";
  const std::string refusal = "canRelay() view function returned error code=5. params:" + params;
  const std::vector<std::string> lone = {"eth_getBalance"};
  const std::vector<std::string> batch = {"eth_getBalance", "eth_call", "eth_call", "eth_call",
                                          "eth_call"};
  struct Case {
    const char* name;
    base::Result<eth::BigInt> balance;  // an error: the query fails with its text
    bool otherHub;
    uint64_t canRelayStatus;
    const char* failingView;  // answered with "<function> reverted", or none
    std::string message;
    std::vector<std::string> methods;  // after the set-up's price query
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"zero balance, wrong hub",
       eth::BigInt(0),
       true,
       0,
       nullptr,
       "Waiting for funding...",
       lone,
       {}},
      {"zero balance, canRelay refusal",
       eth::BigInt(0),
       false,
       5,
       nullptr,
       "Waiting for funding...",
       batch,
       {}},
      {"zero balance, failing view call",
       eth::BigInt(0),
       false,
       0,
       "requiredGas",
       "Waiting for funding...",
       batch,
       {}},
      {"balance query failing, wrong hub",
       base::Error("balance unknown"),
       true,
       0,
       nullptr,
       "balance unknown",
       lone,
       {}},
      {"balance query failing, failing view call",
       base::Error("balance unknown"),
       false,
       0,
       "canRelay",
       "balance unknown",
       batch,
       {}},
      {"funded, wrong hub",
       eth::BigInt(5),
       true,
       0,
       nullptr,
       wrongHub,
       lone,
       {base::OneLine(wrongHub.substr(0, wrongHub.size() - 1))}},
      {"funded, canRelay refusal",
       eth::BigInt(5),
       false,
       5,
       nullptr,
       refusal,
       batch,
       {refusal + " " + params}},
      {"funded, failing view call",
       eth::BigInt(5),
       false,
       0,
       "canRelay",
       "canRelay reverted",
       batch,
       {"canRelay reverted", "canRelay failed in server canRelay reverted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    auto server = testing::NewServerFor(node.Url(), store_);
    ASSERT_FALSE(server->RefreshGasPrice());
    if (c.balance.ok()) {
      node.SetBalance(c.balance.value());
    } else {
      node.Fail("eth_getBalance", c.balance.err.Message());
    }
    node.SetCanRelayStatus(c.canRelayStatus);
    if (c.failingView) node.FailView(c.failingView, std::string(c.failingView) + " reverted");
    RelayTransactionRequest request = GoodRequest();
    if (c.otherHub) request.RelayHubAddress = other;
    RecordingGate gate;
    LogCapture log;
    auto r = server->CreateRelayTransaction(request, gate.Fn());
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(log.Lines(), c.log);
    ASSERT_EQ(gate.seen.size(), 1u);
    EXPECT_EQ(gate.seen[0].err.Message(), c.balance.err.Message());
    if (c.balance.ok()) {
      EXPECT_EQ(gate.seen[0].value(), c.balance.value());
    }
    auto methods = node.Methods();
    methods.erase(methods.begin());  // the set-up's eth_gasPrice
    EXPECT_EQ(methods, c.methods);
    // The balance query rides in the view calls' batch: no round trip of
    // its own.
    EXPECT_EQ(node.Server().Batches(), c.methods.size() > 1 ? 1u : 0u);
    for (const auto& q : node.Server().Requests()) {
      if (q.method == "eth_getBalance") {
        EXPECT_EQ(q.batch, c.methods.size() > 1 ? 1u : 0u);
      }
    }
    EXPECT_TRUE(node.Sent().empty());
  }
  EXPECT_TRUE(store_->Saved().empty());
}

// An accepted request costs the node the batch (balance and views), the
// nonce and the send; the batch's balance is shared, so that the next
// request, and the next refusal, ask no balance at all.
TEST_F(CreateRelayTransactionTest, BalanceFromTheBatchIsSharedWithLaterRequests) {
  node_.SetBalance(eth::BigInt(42));
  RelayTransactionRequest request = GoodRequest();
  request.RelayMaxNonce = 100;
  RecordingGate gate;
  auto first = server_->CreateRelayTransaction(request, gate.Fn());
  ASSERT_TRUE(first.ok()) << first.err.Message();
  EXPECT_EQ(first.value->nonce, 7u);
  EXPECT_THAT(MethodsSinceSetUp(),
              ElementsAre("eth_getBalance", "eth_call", "eth_call", "eth_call", "eth_call",
                          "eth_getTransactionCount", "eth_sendRawTransaction"));
  EXPECT_EQ(node_.Server().Batches(), 1u);

  const size_t before = node_.RequestCount();
  node_.SetPendingNonce(8);
  auto second = server_->CreateRelayTransaction(request, gate.Fn());
  ASSERT_TRUE(second.ok()) << second.err.Message();
  request.RelayFee = 0;
  auto refused = server_->CreateRelayTransaction(request, gate.Fn());
  EXPECT_EQ(refused.err.Message(), "Unacceptable fee");
  auto methods = node_.Methods();
  EXPECT_EQ(
      std::vector<std::string>(methods.begin() + static_cast<ptrdiff_t>(before), methods.end()),
      (std::vector<std::string>{"eth_call", "eth_call", "eth_call", "eth_call",
                                "eth_getTransactionCount", "eth_sendRawTransaction"}));
  ASSERT_EQ(gate.seen.size(), 3u);
  for (const auto& b : gate.seen) EXPECT_EQ(b.value(), 42);
  // Balance() takes the same shared answer.
  EXPECT_EQ(server_->Balance().value(), 42);
  EXPECT_EQ(CountOf(node_.Methods(), "eth_getBalance"), 1);
}

// A node (or a proxy before it) that takes no batches is asked with single
// calls, and from then on without trying a batch again; the request is
// relayed all the same.
TEST_F(CreateRelayTransactionTest, NodeThatRefusesBatchesStillRelays) {
  struct Case {
    const char* name;
    rpc::testing::Reply refusal;
  };
  const Case cases[] = {
      {"error object for the batch", rpc::testing::Reply::Error(-32600, "batch not supported")},
      {"HTTP 400", rpc::testing::Reply::Status(400, "batch requests are not allowed")},
      {"one object instead of an array", rpc::testing::Reply::Raw(R"({"jsonrpc":"2.0","id":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetNonceCounter(0);
    FakeNode node;
    node.Server().RefuseBatches(c.refusal);
    // A store of its own: the cases' entries would take the node's nonces.
    auto server = testing::NewServerFor(node.Url(), std::make_shared<MemoryStore>());
    ASSERT_FALSE(server->RefreshGasPrice());
    RelayTransactionRequest request = GoodRequest();
    request.RelayMaxNonce = 100;
    // The gate's balance query, carried in the first batch, is answered
    // alone like the view calls.
    node.SetBalance(eth::BigInt(3));
    RecordingGate gate;
    for (uint64_t nonce : {7, 8}) {
      auto r = server->CreateRelayTransaction(request, gate.Fn());
      ASSERT_TRUE(r.ok()) << r.err.Message();
      EXPECT_EQ(r.value->nonce, nonce);
      EXPECT_EQ(r.value->gas, 251587u);
    }
    ASSERT_EQ(gate.seen.size(), 2u);
    EXPECT_EQ(gate.seen[0].value(), 3);
    EXPECT_EQ(gate.seen[1].value(), 3);
    EXPECT_EQ(CountOf(node.Methods(), "eth_getBalance"), 1);
    EXPECT_EQ(node.Server().Batches(), 1u);
    for (const char* view : {"canRelay", "requiredGas", "maxPossibleCharge", "balanceOf"}) {
      EXPECT_EQ(node.Calls(view).size(), 2u) << view;
    }
    EXPECT_EQ(node.Sent().size(), 2u);
  }
}

TEST_F(CreateRelayTransactionTest, DepositMustCoverTheMaximumCharge) {
  node_.SetView("maxPossibleCharge",
                FakeNode::Word(eth::FromDecimal("5000000000000000001").value()));
  node_.SetView("balanceOf", FakeNode::Word(eth::FromDecimal("5000000000000000000").value()));
  auto r = server_->CreateRelayTransaction(GoodRequest());
  EXPECT_EQ(r.err.Message(),
            "Recipient balance too low: 5000000000000000000, maxCharge: 5000000000000000001");
  EXPECT_EQ(r.err.Kind(), base::ErrorKind::kDepositTooLow);
  EXPECT_THAT(log_.Lines(), ElementsAre(r.err.Message()));
  EXPECT_TRUE(node_.Sent().empty());

  node_.SetView("balanceOf", FakeNode::Word(eth::FromDecimal("5000000000000000001").value()));
  r = server_->CreateRelayTransaction(GoodRequest());
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(node_.Sent().size(), 1u);
}

TEST_F(CreateRelayTransactionTest, CallDataIsDecodedLeniently) {
  struct Case {
    const char* encodedFunction;
    eth::Bytes want;
  };
  const Case cases[] = {
      {"0x", {}},
      {"0xd09de08a", {0xd0, 0x9d, 0xe0, 0x8a}},
      {"0xD09DE08Ag0", {0xd0, 0x9d, 0xe0, 0x8a}},
      {"0xd09de08a1", {0xd0, 0x9d, 0xe0, 0x8a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodedFunction);
    SetNonceCounter(0);
    FakeNode node;
    auto server = testing::NewServerFor(node.Url(), store_);
    ASSERT_FALSE(server->RefreshGasPrice());
    RelayTransactionRequest request = GoodRequest();
    request.EncodedFunction = c.encodedFunction;
    auto r = server->CreateRelayTransaction(request);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    // The same bytes in the view call and in the transaction.
    auto can =
        eth::abi::UnpackCall(*node.HubAbi().FindFunction("canRelay"), node.Calls("canRelay")[0]);
    EXPECT_EQ(can.value().Get<eth::Bytes>("encodedFunction").value(), c.want);
    auto call = eth::abi::UnpackCall(*node.HubAbi().FindFunction("relayCall"), r.value->data);
    EXPECT_EQ(call.value().Get<eth::Bytes>("encodedFunction").value(), c.want);
  }
}

TEST_F(CreateRelayTransactionTest, RequiredGasOfZeroLetsTheBindingEstimate) {
  node_.SetView("requiredGas", FakeNode::Word(0));
  auto r = server_->CreateRelayTransaction(GoodRequest());
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value->gas, 0x5208u + 20000);
  EXPECT_EQ(r.value->gasPrice, kRelayGasPrice);
  EXPECT_THAT(MethodsSinceSetUp(),
              ElementsAre("eth_call", "eth_call", "eth_call", "eth_call", "eth_getTransactionCount",
                          "eth_getCode", "eth_estimateGas", "eth_sendRawTransaction"));
}

// The transaction is recorded before it is sent: one the store refuses is
// not sent at all.
TEST_F(CreateRelayTransactionTest, StoreRefusalSendsNothing) {
  store_->RefuseSaves("IO error: disk full");
  auto r = server_->CreateRelayTransaction(GoodRequest());
  EXPECT_EQ(r.err.Message(), "IO error: disk full");
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(node_.Sent().empty());
}

TEST_F(CreateRelayTransactionTest, NodeRefusalReturnsNoTransaction) {
  node_.Fail("eth_sendRawTransaction", "insufficient funds for gas * price + value");
  auto r = server_->CreateRelayTransaction(GoodRequest());
  EXPECT_EQ(r.err.Message(), "insufficient funds for gas * price + value");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(nonceCounter.load(), 7u);
}

// ---- the lenient reading of EncodedFunction ---------------------------------

TEST(DecodeEncodedFunction, ReadsHexPairsUpToTheFirstNonDigit) {
  struct Case {
    const char* text;
    eth::Bytes want;
  };
  const Case cases[] = {
      {"0x", {}},
      {"ab", {}},
      {"0xd09de08a", {0xd0, 0x9d, 0xe0, 0x8a}},
      {"0XD09De08A", {0xd0, 0x9d, 0xe0, 0x8a}},
      {"zzd09de08a", {0xd0, 0x9d, 0xe0, 0x8a}},  // the prefix is not examined
      {"0xa9059cbbz", {0xa9, 0x05, 0x9c, 0xbb}},
      {"0xa9059cbbg123", {0xa9, 0x05, 0x9c, 0xbb}},
      {"0xa9059cbb1", {0xa9, 0x05, 0x9c, 0xbb}},  // final unpaired digit
      {"0x1", {}},
      {"0xa9 05", {0xa9}},
      {"0xag12", {}},  // a bad second digit ends the pair too
      {"0x0x12", {}},
  };
  for (const Case& c : cases) {
    auto r = DecodeEncodedFunction(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value(), c.want) << c.text;
  }
  for (const char* text : {"", "0"}) {
    EXPECT_EQ(DecodeEncodedFunction(text).err.Message(),
              "Invalid EncodedFunction: expected a two-character prefix")
        << text;
  }
}

}  // namespace
}  // namespace relay
