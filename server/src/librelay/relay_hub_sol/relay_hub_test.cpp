// The hub binding over a scripted node: which requests each member causes,
// what it sends, and every error text of the view call, transaction and log
// query paths. Transactions and logs are cross-checked against ethers.

#include "librelay/relay_hub_sol/relay_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/node_oracle.h"
#include "contract/keyed_transactor.h"
#include "contract/testing/fake_backend.h"
#include "eth/abi/decode.h"
#include "eth/abi/encode.h"
#include "eth/hex.h"
#include "eth/signer.h"

namespace relayhub {
namespace {

using bind::testing::FakeBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both tests that use ethers go through this script and pass it the ABI text. One adds signed
// transactions under "parse", the other adds event values under "logs".
constexpr const char* kOracle = "server/src/librelay/relay_hub_sol/hub_oracle.js";

// Runs during static initialization for the address constants below, so a bad literal there is met
// before any test starts. The expectation does not end the function, and value() is reached either
// way, so pass well-formed hex.
eth::Address Addr(std::string_view hex) {
  auto a = eth::Address::FromHex(hex);
  EXPECT_TRUE(a.ok()) << hex;
  return a.value();
}

eth::Bytes Unhex(std::string_view hex) {
  auto b = eth::DecodeHex(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.value();
}

// Returns the same key on each call, so a test can sign with one instance and compare the
// recovered sender with Key().ToAddress() from another.
eth::PrivateKey Key() {
  auto k = eth::PrivateKey::FromBytes(
      Unhex("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"));
  EXPECT_TRUE(k.ok());
  return k.value();
}

// The addresses differ from one another, so two swapped address arguments show up in a comparison.
// The repeated digit in kRelay also lets its padded ABI word be written as 24 zeros followed by 40
// ones.
const eth::Address kHub = Addr("0x5fbdb2315678afecb367f032d93f642f64180aa3");
const eth::Address kRelay = Addr("0x1111111111111111111111111111111111111111");
const eth::Address kOwner = Addr("0x2222222222222222222222222222222222222222");
const eth::Address kRecipient = Addr("0x3333333333333333333333333333333333333333");

// Binary mode keeps line endings as they are on disk, which a byte comparison needs. A file that
// cannot be opened gives an empty string here, and the caller's comparison then fails.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(testutil::SourceDir() + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture for each test, so scripted callbacks and recorded requests do
// not carry over. The fixture's hub and the test hold the same fake node.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = NewIRelayHub(kHub, client_);
    // A fatal failure in SetUp keeps the test body from running, so tests can dereference hub_
    // without checking it.
    ASSERT_TRUE(hub.ok()) << hub.err.Message();
    hub_ = hub.value();
  }

  // The Caller qualifier is needed because the binding's Transactor and Filterer parts also have a
  // member called contract. The lookup result is dereferenced at once, so the name must be one the
  // ABI has.
  const eth::abi::Function& Fn(std::string_view name) const {
    return *hub_->IRelayHubCaller::contract->abi().FindFunction(name);
  }
  const eth::abi::Event& Ev(std::string_view name) const {
    return *hub_->IRelayHubFilterer::contract->abi().FindEvent(name);
  }
  /// The ABI encoding of a function's outputs: what the node answers.
  eth::Bytes Answer(std::string_view fn, const std::vector<eth::abi::Value>& values) const {
    // Encodes against the function's outputs, not its inputs, so the values must follow the order
    // in which the ABI lists the return values.
    auto b = eth::abi::EncodeArguments(Fn(fn).outputs, values);
    EXPECT_TRUE(b.ok()) << b.err.Message();
    return b.value();
  }
  void AnswerCalls(eth::Bytes answer) {
    // The lambda holds its own copy of the answer because it outlives this parameter. It ignores
    // message and block, so every later view call gets the same bytes until the callback is
    // replaced, as a second AnswerCalls does.
    client_->call_contract = [answer](const eth::CallMsg&, const FakeBackend::Block&) {
      return base::Result<eth::Bytes>(answer);
    };
  }

  // Shared with the hub, so a callback assigned in a test body, after SetUp, still takes effect.
  // The fake also records requests by kind: Ops has the names in order, while call_msgs,
  // call_blocks, queries and sent hold the arguments.
  std::shared_ptr<FakeBackend> client_ = std::make_shared<FakeBackend>();
  std::shared_ptr<IRelayHub> hub_;
};

TEST(HubAbi, IsTheFileByteForByteAndBindingSendsNothing) {
  std::string file = ReadSource("contracts/abi/IRelayHub.abi.json");
  // The literal size makes a change of the ABI visible even when the embedded text and the file
  // are changed together. In that case the comparison below would still hold, but this line would
  // fail.
  EXPECT_EQ(IRelayHubAbiJson.size(), 5974u);
  EXPECT_EQ(IRelayHubAbiJson, file);

  auto client = std::make_shared<FakeBackend>();
  auto hub = NewIRelayHub(kHub, client);
  ASSERT_TRUE(hub.ok()) << hub.err.Message();
  // Constructing the binding must not touch the node. A code check or chain query added to
  // NewIRelayHub would appear here.
  EXPECT_TRUE(client->Ops().empty());
  // The three parts share one bound contract at the hub address.
  EXPECT_EQ(hub.value()->IRelayHubCaller::contract, hub.value()->IRelayHubTransactor::contract);
  EXPECT_EQ(hub.value()->IRelayHubCaller::contract, hub.value()->IRelayHubFilterer::contract);
  EXPECT_EQ(hub.value()->IRelayHubCaller::contract->address(), kHub);
  // These counts are fixed numbers, so adding or removing an ABI entry means updating them along
  // with the size above.
  EXPECT_EQ(hub.value()->IRelayHubCaller::contract->abi().functions.size(), 15u);
  EXPECT_EQ(hub.value()->IRelayHubCaller::contract->abi().events.size(), 9u);
}

// ---------------------------------------------------------------------------
// View calls

TEST_F(HubTest, GetRelayFillsTheRecordFromOneCall) {
  // Values go in the order of the ABI outputs: stake, delay, time, owner, state. They all differ,
  // so a field filled from the wrong position fails one of the checks below.
  AnswerCalls(Answer("getRelay",
                     {eth::BigInt(5), eth::BigInt(3600), eth::BigInt(0), kOwner, eth::BigInt(2)}));
  bind::CallOptions opts;
  opts.From = kRelay;
  opts.BlockNumber = eth::BigInt(42);
  auto r = hub_->GetRelay(opts, kRelay);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value().TotalStake, 5);
  EXPECT_EQ(r.value().UnstakeDelay, 3600);
  EXPECT_EQ(r.value().UnstakeTime, 0);
  EXPECT_EQ(r.value().Owner, kOwner);
  EXPECT_EQ(r.value().State, 2);

  EXPECT_THAT(client_->Ops(), ElementsAre("CallContract"));
  const eth::CallMsg& msg = client_->call_msgs.at(0);
  EXPECT_EQ(msg.from, kRelay);
  EXPECT_EQ(msg.to, kHub);
  // Gas, value and gas price have no source in the view call options used here, so they must reach
  // the node unset rather than with invented defaults.
  EXPECT_EQ(msg.gas, 0u);
  EXPECT_FALSE(msg.value);
  EXPECT_FALSE(msg.gasPrice);
  // An address argument is left-padded to a 32-byte word: 12 zero bytes make 24 hex digits, then
  // come the 40 digits of kRelay. Hex of the selector already brings the "0x", so the whole text
  // is 2 + 8 + 64 = 74 characters.
  EXPECT_EQ(eth::Hex(msg.data),
            eth::Hex(Fn("getRelay").Selector()) + std::string(24, '0') + std::string(40, '1'));
  EXPECT_EQ(client_->call_blocks.at(0), eth::BigInt(42));
}

TEST_F(HubTest, SingleUnnamedOutputsDecodeToANumber) {
  // The number has 30 digits, far above the 64-bit limit of about 1.8e19, so a decoder that passed
  // through a machine integer would lose it.
  AnswerCalls(Answer("balanceOf", {eth::BigInt("123456789012345678901234567890")}));
  auto balance = hub_->BalanceOf({}, kRecipient);
  ASSERT_TRUE(balance.ok()) << balance.err.Message();
  EXPECT_EQ(balance.value(), eth::BigInt("123456789012345678901234567890"));
  EXPECT_FALSE(client_->call_blocks.at(0));  // latest

  AnswerCalls(Answer("requiredGas", {eth::BigInt(250000)}));
  auto gas = hub_->RequiredGas({}, eth::BigInt(100000));
  ASSERT_TRUE(gas.ok());
  EXPECT_EQ(gas.value(), 250000);
  // The fake keeps the earlier balanceOf message too, so back() picks the requiredGas call.
  // Unpacking its data checks the argument that was sent, apart from the scripted result.
  auto unpacked = eth::abi::UnpackCall(Fn("requiredGas"), client_->call_msgs.back().data);
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(std::get<eth::BigInt>(unpacked.value().values.at(0)), 100000);
}

TEST_F(HubTest, CanRelayPacksEmptyBytesAsDynamicArguments) {
  AnswerCalls(Answer("canRelay", {eth::BigInt(3), eth::Bytes{0xab, 0xcd}}));
  // The last two arguments are empty byte strings. They still need a head word with an offset and
  // a tail with a zero length; leaving them out would shift or shorten the data.
  auto r = hub_->CanRelay({}, kRelay, kOwner, kRecipient, eth::Bytes{0x01, 0x02}, eth::BigInt(10),
                          eth::BigInt(1000000000), eth::BigInt(100000), eth::BigInt(7), {}, {});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value().Status, 3);
  EXPECT_EQ(r.value().RecipientContext, (eth::Bytes{0xab, 0xcd}));

  const eth::Bytes& data = client_->call_msgs.at(0).data;
  // Selector, ten head words, then the tails of the three bytes arguments:
  // encodedFunction (length and one content word), signature and
  // approvalData (a zero length word each).
  ASSERT_EQ(data.size(), 4u + 32 * 10 + 32 * 2 + 32 + 32);
  // Reads the i-th 32-byte word after the selector as a big-endian number. Index 0 is the first
  // argument's head, and index 10 is the first word after the ten heads.
  auto word = [&](size_t i) { return eth::FromBigEndian({data.data() + 4 + 32 * i, 32}); };
  // Offsets count from the end of the selector. Ten heads take 320 bytes, where the first tail
  // starts; its length and content words add 64, giving 384, and the signature's lone length word
  // adds 32, giving 416. Divided by 32, the last two are words 12 and 13, which are read below.
  EXPECT_EQ(word(3), 320);  // encodedFunction's tail
  EXPECT_EQ(word(8), 384);  // signature's tail
  EXPECT_EQ(word(9), 416);  // approvalData's tail
  EXPECT_EQ(word(12), 0);   // signature's length
  EXPECT_EQ(word(13), 0);   // approvalData's length
}

TEST_F(HubTest, ViewCallErrors) {
  // A row scripts the fake, then states how the error begins and which requests were made before
  // it. A prefix is enough because the malformed-output error goes on to quote the answer.
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> script;
    bind::CallOptions opts;
    std::string want_prefix;
    std::vector<std::string> want_ops;
  };
  auto fail_call = [](FakeBackend& c) {
    c.call_contract = [](const eth::CallMsg&, const FakeBackend::Block&) {
      return base::Result<eth::Bytes>(base::Error("execution reverted"));
    };
  };
  // Leaves call_contract at the fake's default, which answers with no bytes. That empty answer is
  // what makes the binding go on to ask for the code.
  auto no_code = [](FakeBackend& c) {
    c.code_at = [](const eth::Address&, const FakeBackend::Block&) {
      return base::Result<eth::Bytes>(eth::Bytes{});
    };
  };
  auto code_fails = [](FakeBackend& c) {
    c.code_at = [](const eth::Address&, const FakeBackend::Block&) {
      return base::Result<eth::Bytes>(base::Error("connection refused"));
    };
  };
  // 33 bytes is one more than a full word, so the length is not a multiple of 32. Since the answer
  // is not empty, no code lookup follows.
  auto short_answer = [](FakeBackend& c) {
    c.call_contract = [](const eth::CallMsg&, const FakeBackend::Block&) {
      return base::Result<eth::Bytes>(eth::Bytes(33, 1));
    };
  };
  bind::CallOptions pending;
  // The fake does not offer view calls on pending state, so the binding has to refuse before it
  // sends anything. That is why this row expects an empty request list.
  pending.Pending = true;
  std::vector<Case> cases = {
      {"node error passes unchanged", fail_call, {}, "execution reverted", {"CallContract"}},
      {"empty answer, no code",
       no_code,
       {},
       "no contract code at given address",
       {"CallContract", "CodeAt"}},
      {"empty answer, code lookup fails",
       code_fails,
       {},
       "connection refused",
       {"CallContract", "CodeAt"}},
      {"empty answer with code",
       [](FakeBackend&) {},
       {},
       "abi: unmarshalling empty output",
       {"CallContract", "CodeAt"}},
      {"answer not in words",
       short_answer,
       {},
       "abi: improperly formatted output: ",
       {"CallContract"}},
      {"pending without pending state",
       [](FakeBackend&) {},
       pending,
       "backend does not support pending state",
       {}},
  };
  // Each row gets its own fake and hub instead of the fixture's, so the recorded requests start
  // empty and one row's script cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeBackend>();
    c.script(*client);
    auto hub = NewIRelayHub(kHub, client);
    ASSERT_TRUE(hub.ok());
    auto r = hub.value()->GetRelay(c.opts, kRelay);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err.Message(), StartsWith(c.want_prefix));
    EXPECT_EQ(client->Ops(), c.want_ops);
    EXPECT_FALSE(r.ok());  // no result beside the error
  }
}

TEST_F(HubTest, ImproperlyFormattedOutputQuotesTheBytes) {
  // Three bytes are not a whole word, so decoding stops and the error shows them twice: as text,
  // ABC, and as decimal values, 65 66 67.
  AnswerCalls(eth::Bytes{0x41, 0x42, 0x43});
  auto r = hub_->BalanceOf({}, kRecipient);
  EXPECT_EQ(r.err.Message(), "abi: improperly formatted output: ABC - Bytes: [[65 66 67]]");
}

TEST_F(HubTest, AnswerFromAddressWithoutCodeAtTheAskedBlock) {
  // The call itself is left unscripted, so it answers with nothing and sets off the code lookup.
  // The expectation inside checks that the lookup asks about the hub and not some other address.
  client_->code_at = [](const eth::Address& a, const FakeBackend::Block&) {
    EXPECT_EQ(a, kHub);
    return base::Result<eth::Bytes>(eth::Bytes{});
  };
  bind::CallOptions opts;
  opts.BlockNumber = eth::BigInt(7);
  auto r = hub_->BalanceOf(opts, kRecipient);
  EXPECT_EQ(r.err.Message(), "no contract code at given address");
  EXPECT_FALSE(r.ok());  // no result beside the error
  // The view call and the code lookup both record their block here, in order: entry 0 is the call,
  // entry 1 the lookup. At a different block the lookup could find code that was absent at block
  // 7, and so give the wrong reason for the empty answer.
  ASSERT_EQ(client_->call_blocks.size(), 2u);
  EXPECT_EQ(client_->call_blocks[1], eth::BigInt(7));  // CodeAt at the call's block
}

TEST_F(HubTest, ValueThatDoesNotFitFailsBeforeAnythingIsSent) {
  // A negative number has no unsigned encoding. The error must name the parameter, so a caller
  // passing several numbers can tell which one was refused.
  auto r = hub_->MaxPossibleCharge({}, eth::BigInt(100000), eth::BigInt(-1), eth::BigInt(10));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("gasPrice"));
  // 1 << 256 is one more than the largest uint256, 2^256 - 1. These options leave nonce and gas
  // price unset, so the empty request list below also shows that arguments are packed before the
  // node is asked for either.
  auto tx = hub_->Withdraw(bind::NewKeyedTransactor(Key()), eth::BigInt(1) << 256);
  ASSERT_TRUE(tx.err);
  EXPECT_THAT(tx.err.Message(), HasSubstr("amount"));
  EXPECT_TRUE(client_->Ops().empty());
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(HubTest, FullySetTransactionCausesOnlyTheSend) {
  // Nonce, gas price and gas limit each save a lookup when set. With all three given, sending is
  // the one request left.
  bind::TransactOptions opts = bind::NewKeyedTransactor(Key());
  opts.Nonce = eth::BigInt(9);
  opts.GasPrice = eth::BigInt(2000000000);
  opts.GasLimit = 250000;
  auto tx = hub_->RelayCall(opts, kOwner, kRecipient, eth::Bytes{0xde, 0xad}, eth::BigInt(10),
                            eth::BigInt(2000000000), eth::BigInt(100000), eth::BigInt(0), {}, {});
  ASSERT_TRUE(tx.ok()) << tx.err.Message();
  EXPECT_THAT(client_->Ops(), ElementsAre("SendTransaction"));
  ASSERT_EQ(client_->sent.size(), 1u);
  // The caller gets back the same transaction the node received, signature included.
  EXPECT_EQ(client_->sent[0], tx.value());

  EXPECT_EQ(tx.value().nonce, 9u);
  EXPECT_EQ(tx.value().gasPrice, 2000000000);
  EXPECT_EQ(tx.value().gas, 250000u);
  EXPECT_EQ(tx.value().to, kHub);
  EXPECT_EQ(tx.value().value, 0);
  // Decoding the calldata with the ABI checks each argument's position: entry 0 is the sender the
  // call is relayed for, entry 2 the encoded function.
  auto call = eth::abi::UnpackCall(Fn("relayCall"), tx.value().data);
  ASSERT_TRUE(call.ok()) << call.err.Message();
  EXPECT_EQ(std::get<eth::Address>(call.value().values[0]), kOwner);
  EXPECT_EQ(std::get<eth::Bytes>(call.value().values[2]), (eth::Bytes{0xde, 0xad}));

  // Signed without chain id by the key's account.
  EXPECT_TRUE(tx.value().v == 27 || tx.value().v == 28) << tx.value().v;
  // Recovery hashes the transaction's fields again, so a field altered after signing would lead to
  // a different address than the key's.
  auto sender = eth::RecoverSender(tx.value());
  ASSERT_TRUE(sender.ok()) << sender.err.Message();
  EXPECT_EQ(sender.value(), Key().ToAddress());
}

TEST_F(HubTest, UnsetGasLimitCostsACodeCheckAndAnEstimate) {
  bind::TransactOptions opts = bind::NewKeyedTransactor(Key());
  opts.Nonce = eth::BigInt(1);
  opts.GasPrice = eth::BigInt(1);
  // An odd figure that is easy to recognise: the estimate must become the gas limit as it is, with
  // no margin added.
  client_->estimate_gas = [](const eth::CallMsg&) { return base::Result<uint64_t>(77777); };
  auto tx = hub_->RegisterRelay(opts, eth::BigInt(12), "http://relay");
  ASSERT_TRUE(tx.ok()) << tx.err.Message();
  EXPECT_THAT(client_->Ops(), ElementsAre("PendingCodeAt", "EstimateGas", "SendTransaction"));
  EXPECT_EQ(tx.value().gas, 77777u);
  // The fake stores estimate messages in the same list as view calls. This one must describe the
  // transaction about to be sent, with the same sender, target and calldata, or the estimate would
  // be for something else.
  const eth::CallMsg& msg = client_->call_msgs.at(0);
  EXPECT_EQ(msg.from, Key().ToAddress());
  EXPECT_EQ(msg.to, kHub);
  EXPECT_EQ(msg.value, eth::BigInt(0));
  EXPECT_EQ(msg.data, tx.value().data);
  // The gas price was set in the options but is not passed on to the estimate.
  EXPECT_FALSE(msg.gasPrice);
  EXPECT_EQ(msg.gas, 0u);
}

TEST_F(HubTest, UnsetOptionsAreAskedOfTheNode) {
  bind::TransactOptions opts = bind::NewKeyedTransactor(Key());
  opts.Value = eth::BigInt(5);
  client_->pending_nonce_at = [](const eth::Address&) { return base::Result<uint64_t>(31); };
  client_->suggest_gas_price = [] { return base::Result<eth::BigInt>(eth::BigInt(3)); };
  auto tx = hub_->DepositFor(opts, kRecipient);
  ASSERT_TRUE(tx.ok()) << tx.err.Message();
  // The order matters: the code check comes before the estimate, so an address without code gives
  // its own error instead of a failed estimate, and the send comes last.
  EXPECT_THAT(client_->Ops(), ElementsAre("PendingNonceAt", "SuggestGasPrice", "PendingCodeAt",
                                          "EstimateGas", "SendTransaction"));
  EXPECT_THAT(client_->nonce_of, ElementsAre(Key().ToAddress()));
  EXPECT_EQ(tx.value().nonce, 31u);
  EXPECT_EQ(tx.value().gasPrice, 3);
  // No estimate is scripted in this test, so 100000 is the fake's own default.
  EXPECT_EQ(tx.value().gas, 100000u);
  EXPECT_EQ(tx.value().value, 5);
  // The value has to be part of the estimate as well as the transaction, since a payable function
  // may behave differently without it.
  EXPECT_EQ(client_->call_msgs.at(0).value, eth::BigInt(5));
}

TEST_F(HubTest, TransactionErrors) {
  // The scripts below capture this by reference, so it must stay declared ahead of the table and
  // alive while the rows run.
  auto boom = base::Error("boom");
  // Unlike the view call table, a script here can also change the options, and the error must
  // match in full. This fixes which steps add a prefix (nonce, gas price, estimate) and which pass
  // the cause on unchanged (code lookup, signer, send).
  struct Case {
    const char* name;
    std::function<void(FakeBackend&, bind::TransactOptions&)> script;
    std::string want;
    std::vector<std::string> want_ops;
  };
  std::vector<Case> cases = {
      {"nonce",
       [&](FakeBackend& c, bind::TransactOptions&) {
         c.pending_nonce_at = [&](const eth::Address&) { return base::Result<uint64_t>(boom); };
       },
       "failed to retrieve account nonce: boom",
       {"PendingNonceAt"}},
      {"gas price",
       [&](FakeBackend& c, bind::TransactOptions&) {
         c.suggest_gas_price = [&] { return base::Result<eth::BigInt>(boom); };
       },
       "failed to suggest gas price: boom",
       {"PendingNonceAt", "SuggestGasPrice"}},
      {"code lookup",
       [&](FakeBackend& c, bind::TransactOptions&) {
         c.pending_code_at = [&](const eth::Address&) { return base::Result<eth::Bytes>(boom); };
       },
       "boom",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt"}},
      {"no code",
       [&](FakeBackend& c, bind::TransactOptions&) {
         c.pending_code_at = [](const eth::Address&) {
           return base::Result<eth::Bytes>(eth::Bytes{});
         };
       },
       "no contract code at given address",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt"}},
      {"estimate",
       [&](FakeBackend& c, bind::TransactOptions&) {
         c.estimate_gas = [&](const eth::CallMsg&) { return base::Result<uint64_t>(boom); };
       },
       "failed to estimate gas needed: boom",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt", "EstimateGas"}},
      {"no signer",
       [](FakeBackend&, bind::TransactOptions& o) { o.Signer = nullptr; },
       "no signer to authorize the transaction with",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt", "EstimateGas"}},
      {"keyed options with another From",
       [](FakeBackend&, bind::TransactOptions& o) { o.From = kOwner; },
       "not authorized to sign this account",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt", "EstimateGas"}},
      {"signer error",
       [](FakeBackend&, bind::TransactOptions& o) {
         // Signing follows the gas estimate, as the signer needs the finished fields. A refusal
         // therefore comes after four requests, with no send.
         o.Signer = [](eth::SigningScheme, const eth::Address&, eth::Transaction) {
           return base::Result<eth::Transaction>(base::Error("hardware wallet unplugged"));
         };
       },
       "hardware wallet unplugged",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt", "EstimateGas"}},
      {"send",
       [](FakeBackend& c, bind::TransactOptions&) {
         c.send_transaction = [](const eth::Transaction&) { return base::Error("nonce too low"); };
       },
       "nonce too low",
       {"PendingNonceAt", "SuggestGasPrice", "PendingCodeAt", "EstimateGas", "SendTransaction"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeBackend>();
    // Created before the script runs so that the script can override it. Nonce, price and limit
    // stay unset, which makes a row walk the whole chain of requests up to its failing step.
    bind::TransactOptions opts = bind::NewKeyedTransactor(Key());
    c.script(*client, opts);
    auto hub = NewIRelayHub(kHub, client);
    ASSERT_TRUE(hub.ok());
    auto tx = hub.value()->RemoveRelayByOwner(opts, kRelay);
    EXPECT_EQ(tx.err.Message(), c.want);
    EXPECT_EQ(client->Ops(), c.want_ops);
    EXPECT_FALSE(tx.ok());  // no transaction beside the error
  }
}

// Uses a hand-written signer instead of a keyed one, to see what the binding passes to it. With
// nonce, price and limit set, no scripted answers are needed.
TEST_F(HubTest, SignerIsAskedForTheHomesteadSchemeAndTheSender) {
  bind::TransactOptions opts;
  opts.From = kOwner;
  opts.Nonce = eth::BigInt(0);
  opts.GasPrice = eth::BigInt(1);
  opts.GasLimit = 21000;
  std::vector<std::pair<eth::SigningScheme, eth::Address>> asked;
  opts.Signer = [&](eth::SigningScheme scheme, const eth::Address& from, eth::Transaction tx) {
    asked.emplace_back(scheme, from);
    EXPECT_EQ(tx.v, 0);  // unsigned
    // This is a mark and not a real signature. It lets the last check tell the signer's returned
    // copy from the unsigned transaction that was handed in.
    tx.v = 27;
    return base::Result<eth::Transaction>(tx);
  };
  auto tx = hub_->Unstake(opts, kRelay);
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, eth::SigningScheme::Homestead);
  EXPECT_EQ(asked[0].second, kOwner);
  EXPECT_EQ(client_->sent.at(0).v, 27);  // what the signer returned is what is sent
}

TEST_F(HubTest, SentTransactionsReadBackWithEthers) {
  bind::TransactOptions opts = bind::NewKeyedTransactor(Key());
  opts.GasPrice = eth::BigInt(1500000000);
  opts.GasLimit = 300000;
  // At 58 bytes the URL needs two content words, so the padding of a string that crosses a word
  // boundary is covered too.
  const std::string url = "https://relay.example.org:8090/a/path/longer/than/one/word";
  std::vector<eth::Transaction> txs;
  // Nonces run from 0 to 3 and the stake is the nonce plus 10, so transaction 2 carries stake 12.
  // The relay call below takes nonce 4, which keeps each index in txs equal to its nonce; the
  // checks rely on that.
  for (uint64_t nonce = 0; nonce < 4; ++nonce) {
    opts.Nonce = eth::BigInt(nonce);
    auto tx = hub_->RegisterRelay(opts, eth::BigInt(nonce + 10), url);
    ASSERT_TRUE(tx.ok()) << tx.err.Message();
    txs.push_back(tx.value());
  }
  opts.Nonce = eth::BigInt(4);
  auto relay =
      hub_->RelayCall(opts, kOwner, kRecipient, eth::Bytes{0x12, 0x34, 0x56}, eth::BigInt(70),
                      eth::BigInt(1500000000), eth::BigInt(90000), eth::BigInt(3), {}, {});
  ASSERT_TRUE(relay.ok()) << relay.err.Message();
  txs.push_back(relay.value());

  boost::json::array raws;
  // What goes to ethers is the signed RLP encoding, the raw form of the transaction, so its
  // decoder works from the bytes alone and not from any field of ours.
  for (const auto& tx : txs) raws.push_back(boost::json::string(eth::Hex(tx.EncodeRlp())));
  auto r =
      testutil::RunNodeOracle(kOracle, {{"abi", std::string(IRelayHubAbiJson)}, {"parse", raws}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  const auto& parsed = r.value().at("parsed").as_array();
  ASSERT_EQ(parsed.size(), txs.size());
  // Addresses are compared as text, so Hex() has to agree with the script's output in letter case
  // as well as in digits.
  const std::string from = Key().ToAddress().Hex();
  for (size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = parsed[i].as_object();
    EXPECT_EQ(p.at("from").as_string(), from);
    EXPECT_EQ(p.at("to").as_string(), kHub.Hex());
    EXPECT_EQ(p.at("nonce").as_string(), std::to_string(i));
    EXPECT_EQ(p.at("gasPrice").as_string(), "1500000000");
    EXPECT_EQ(p.at("gasLimit").as_string(), "300000");
    EXPECT_EQ(p.at("value").as_string(), "0");
    EXPECT_EQ(p.at("chainId").as_string(), "0");  // no chain id: pre-EIP-155
    EXPECT_TRUE(p.at("v").as_string() == "27" || p.at("v").as_string() == "28");
  }
  for (size_t i = 0; i < 4; ++i) {
    const auto& p = parsed[i].as_object();
    EXPECT_EQ(p.at("function").as_string(), "registerRelay");
    EXPECT_EQ(p.at("args").as_array(),
              (boost::json::array{std::to_string(i + 10).c_str(), url.c_str()}));
  }
  const auto& call = parsed[4].as_object();
  EXPECT_EQ(call.at("function").as_string(), "relayCall");
  // Numbers come back as decimal strings and byte strings as hex, so the two empty arguments
  // appear as "0x".
  EXPECT_EQ(call.at("args").as_array(),
            (boost::json::array{kOwner.Hex().c_str(), kRecipient.Hex().c_str(), "0x123456", "70",
                                "1500000000", "90000", "3", "0x", "0x"}));
}

// ---------------------------------------------------------------------------
// Log queries and parsing

TEST_F(HubTest, FilterRelayAddedAsksOnceFromBlockZeroToLatest) {
  // The first list names one relay. The second is empty, which means no restriction on the owner,
  // not a search that matches nothing.
  auto it = hub_->FilterRelayAdded({}, {kRelay}, {});
  ASSERT_TRUE(it.ok()) << it.err.Message();
  EXPECT_THAT(client_->Ops(), ElementsAre("FilterLogs"));
  const eth::FilterQuery& q = client_->queries.at(0);
  EXPECT_EQ(q.fromBlock, eth::BigInt(0));
  EXPECT_FALSE(q.toBlock);  // latest
  EXPECT_THAT(q.addresses, ElementsAre(kHub));
  // One position for the event's signature hash and one for each indexed parameter. The
  // unrestricted owner keeps its position although nothing follows it.
  ASSERT_EQ(q.topics.size(), 3u);
  EXPECT_THAT(q.topics[0], ElementsAre(Ev("RelayAdded").Topic()));
  EXPECT_THAT(q.topics[1], ElementsAre(eth::abi::AddressTopic(kRelay)));
  EXPECT_TRUE(q.topics[2].empty());  // any owner: null on the wire
  EXPECT_EQ(eth::Hex(q.topics[1][0]), "0x" + std::string(24, '0') + std::string(40, '1'));
}

TEST_F(HubTest, FilterPassesRangeAndEveryListedAddress) {
  bind::FilterOptions opts;
  opts.Start = 100;
  opts.End = 200;
  // Several addresses in one list are alternatives: a log matches if its relay is either kRelay or
  // kOwner. Conditions at different positions must all hold.
  auto it = hub_->FilterTransactionRelayed(opts, {kRelay, kOwner}, {}, {kRecipient});
  ASSERT_TRUE(it.ok());
  const eth::FilterQuery& q = client_->queries.at(0);
  EXPECT_EQ(q.fromBlock, eth::BigInt(100));
  EXPECT_EQ(q.toBlock, eth::BigInt(200));
  ASSERT_EQ(q.topics.size(), 4u);
  EXPECT_THAT(q.topics[1],
              ElementsAre(eth::abi::AddressTopic(kRelay), eth::abi::AddressTopic(kOwner)));
  // The empty entry in the middle has to stay. Dropping it would move the recipient to position 2,
  // where it would be compared with the sender.
  EXPECT_TRUE(q.topics[2].empty());
  EXPECT_THAT(q.topics[3], ElementsAre(eth::abi::AddressTopic(kRecipient)));
}

TEST_F(HubTest, FailedQueryMakesNoIterator) {
  // The node's message must reach the caller word for word, with no prefix added.
  client_->filter_logs = [](const eth::FilterQuery&) {
    return base::Result<std::vector<eth::Log>>(
        base::Error("query returned more than 10000 results"));
  };
  auto it = hub_->FilterUnstaked({}, {kRelay});
  EXPECT_EQ(it.err.Message(), "query returned more than 10000 results");
  EXPECT_FALSE(it.ok());  // no iterator is made
}

TEST_F(HubTest, ParsesLogsThatEthersEncodes) {
  // Longer than 32 bytes, so the parser has to join the string from more than one data word.
  const std::string url = "https://relay.example.org/a/very/long/path/that/is/over/32";
  boost::json::array logs = {
      {{"event", "RelayAdded"}, {"values", {kRelay.Hex(), kOwner.Hex(), "10", "20", "30", url}}},
      {{"event", "TransactionRelayed"},
       {"values", {kRelay.Hex(), kOwner.Hex(), kRecipient.Hex(), "0xa9059cbb", "1", "12345"}}},
      {{"event", "CanRelayFailed"},
       {"values", {kRelay.Hex(), kOwner.Hex(), kRecipient.Hex(), "0x01020304", "4"}}},
      {{"event", "Penalized"}, {"values", {kRelay.Hex(), kOwner.Hex(), "99"}}},
  };
  auto r =
      testutil::RunNodeOracle(kOracle, {{"abi", std::string(IRelayHubAbiJson)}, {"logs", logs}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // Turns one encoded log from the script's JSON into the form the parsers take. The script's
  // topics and data are used as they are; address and block number are filled in here, and 17 is
  // the value looked for later in Raw.
  auto log_of = [&](size_t i) {
    const auto& o = r.value().at("logs").as_array().at(i).as_object();
    eth::Log log;
    log.address = kHub;
    log.blockNumber = 17;
    for (const auto& t : o.at("topics").as_array()) {
      log.topics.push_back(eth::Hash::FromHex(t.as_string()).value());
    }
    log.data = Unhex(o.at("data").as_string());
    return log;
  };

  auto added = hub_->ParseRelayAdded(log_of(0));
  ASSERT_TRUE(added.ok()) << added.err.Message();
  EXPECT_EQ(added.value().Relay, kRelay);
  EXPECT_EQ(added.value().Owner, kOwner);
  // Fee, stake and delay were given as 10, 20 and 30, so a mix-up in the order of the data words
  // would show.
  EXPECT_EQ(added.value().TransactionFee, 10);
  EXPECT_EQ(added.value().Stake, 20);
  EXPECT_EQ(added.value().UnstakeDelay, 30);
  EXPECT_EQ(added.value().Url, url);
  EXPECT_EQ(added.value().Raw.blockNumber, 17u);
  // Raw must keep the original log, so a caller can still reach the block number and undecoded
  // data after parsing.
  EXPECT_EQ(added.value().Raw.data, log_of(0).data);

  auto relayed = hub_->ParseTransactionRelayed(log_of(1));
  ASSERT_TRUE(relayed.ok()) << relayed.err.Message();
  EXPECT_EQ(relayed.value().To, kRecipient);
  // Relay, sender and recipient take up the three indexed positions, so the selector is read from
  // the data. A bytes4 sits at the start of its word, not at the end as a number does; reading the
  // wrong end would give zeros.
  EXPECT_EQ(relayed.value().Selector, (std::array<uint8_t, 4>{0xa9, 0x05, 0x9c, 0xbb}));
  EXPECT_EQ(relayed.value().Status, 1);
  EXPECT_EQ(relayed.value().Charge, 12345);

  auto failed = hub_->ParseCanRelayFailed(log_of(2));
  ASSERT_TRUE(failed.ok()) << failed.err.Message();
  EXPECT_EQ(failed.value().From, kOwner);
  EXPECT_EQ(failed.value().Selector, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(failed.value().Reason, 4);

  auto penalized = hub_->ParsePenalized(log_of(3));
  ASSERT_TRUE(penalized.ok()) << penalized.err.Message();
  EXPECT_EQ(penalized.value().Sender, kOwner);  // not indexed: from the data
  EXPECT_EQ(penalized.value().Amount, 99);

  // A log of another event is not taken for this one.
  auto wrong = hub_->ParseRelayAdded(log_of(3));
  // Checks that an error is present without fixing its text.
  EXPECT_TRUE(wrong.err);
}

TEST_F(HubTest, ParseRefusesAWrongTopicCount) {
  eth::Log log;
  log.topics = {Ev("Unstaked").Topic()};  // the relay topic is missing
  // Borrows the encoding of a balanceOf answer as one ordinary data word holding 1, so the data is
  // not empty and the topic count is what the parser has to object to.
  log.data = Answer("balanceOf", {eth::BigInt(1)});
  EXPECT_EQ(hub_->ParseUnstaked(log).err.Message(), "topic/field count mismatch");
  // With no topics there is not even a signature hash, so the parser must test the count before it
  // looks at the first entry.
  log.topics.clear();
  EXPECT_EQ(hub_->ParseUnstaked(log).err.Message(), "topic/field count mismatch");
  // One topic too many: this event has its signature hash and the relay. Surplus topics must be
  // refused, not ignored.
  log.topics = {Ev("Unstaked").Topic(), eth::abi::AddressTopic(kRelay), eth::Hash()};
  EXPECT_EQ(hub_->ParseUnstaked(log).err.Message(), "topic/field count mismatch");
}

}  // namespace
}  // namespace relayhub
