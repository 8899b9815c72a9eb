// The generic bound contract on what the hub's ABI cannot show: pending
// calls, cancellation, anonymous events and indexed texts, names that do not
// exist; and the keyed signer.

#include "contract/bound_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "contract/keyed_transactor.h"
#include "contract/testing/fake_backend.h"
#include "eth/abi/encode.h"
#include "eth/hex.h"
#include "eth/keccak.h"

namespace bind {
namespace {

using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::StartsWith;

// Both events have one indexed field, each with its own twist: Anon sends no topic 0, and the
// indexed string of Named appears in a log only as its hash.
constexpr std::string_view kAbi = R"([
  {"type":"function","name":"get","inputs":[],"outputs":[{"name":"","type":"uint256"}],
   "stateMutability":"view"},
  {"type":"function","name":"set","inputs":[{"name":"v","type":"uint256"}],"outputs":[],
   "stateMutability":"nonpayable"},
  {"type":"event","name":"Anon","anonymous":true,
   "inputs":[{"name":"who","type":"address","indexed":true},{"name":"v","type":"uint256"}]},
  {"type":"event","name":"Named",
   "inputs":[{"name":"tag","type":"string","indexed":true},{"name":"v","type":"uint256"}]}
])";

const eth::Address kContract = eth::Address::RightAligned(eth::Bytes{0xc0, 0x17});
const eth::Address kWho = eth::Address::RightAligned(eth::Bytes{0x77});

eth::abi::Abi Abi() {
  auto abi = eth::abi::ParseAbi(kAbi);
  // EXPECT is used because ASSERT returns without a value and so works only in void functions.
  EXPECT_TRUE(abi.ok()) << abi.err.Message();
  return abi.value();
}

// A fixed key, so that each test that signs does so for the same account.
eth::PrivateKey Key() {
  auto k = eth::PrivateKey::FromBytes(eth::Bytes(32, 0x42));
  EXPECT_TRUE(k.ok());
  return k.value();
}

/// A caller that also answers for the pending state.
class PendingCaller final : public IContractCaller, public IPendingContractCaller {
 public:
  eth::Bytes answer;
  eth::Bytes code = {0x60};
  // Operations in the order they were made, pending and mined alike, so a test can tell which
  // state was asked and whether the code query followed. `answer` and `code` serve both states.
  std::vector<std::string> ops;

  base::Result<eth::Bytes> CodeAt(const eth::Address&, const std::optional<eth::BigInt>&) override {
    ops.push_back("CodeAt");
    return code;
  }
  base::Result<eth::Bytes> CallContract(const eth::CallMsg&,
                                        const std::optional<eth::BigInt>&) override {
    ops.push_back("CallContract");
    return answer;
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address&) override {
    ops.push_back("PendingCodeAt");
    return code;
  }
  base::Result<eth::Bytes> PendingCallContract(const eth::CallMsg&) override {
    ops.push_back("PendingCallContract");
    return answer;
  }
};

// Takes the pending path through its three outcomes: an answer, no code, and code that returns
// nothing. The caller is separate from the fake backend, so that only the caller role offers the
// pending state.
TEST(BoundContract, PendingCallsAskThePendingState) {
  auto caller = std::make_shared<PendingCaller>();
  auto backend = std::make_shared<FakeBackend>();
  auto contract = NewBoundContract(kContract, Abi(), caller, backend, backend);
  CallOptions pending;
  pending.Pending = true;

  // 31 zero bytes followed by 9 make the 32-byte big-endian word that decodes as the uint256 9.
  caller->answer = eth::Bytes(31, 0);
  caller->answer.push_back(9);
  auto r = contract->Call(pending, "get", {});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(std::get<eth::BigInt>(r.value().values.at(0)), 9);
  // A non-empty answer needs no code query.
  EXPECT_THAT(caller->ops, ElementsAre("PendingCallContract"));

  caller->ops.clear();
  caller->answer.clear();
  caller->code.clear();
  EXPECT_EQ(contract->Call(pending, "get", {}).err.Message(), "no contract code at given address");
  EXPECT_THAT(caller->ops, ElementsAre("PendingCallContract", "PendingCodeAt"));

  caller->ops.clear();
  // The answer is still empty but the address now has code, so the error comes from the decoder
  // and no longer from the code check.
  caller->code = {0x60};
  EXPECT_EQ(contract->Call(pending, "get", {}).err.Message(), "abi: unmarshalling empty output");
  EXPECT_EQ(contract->Call({}, "get", {}).err.Message(), "abi: unmarshalling empty output");
  // The list covers both calls above: the default options repeat the pending pair against mined
  // state.
  EXPECT_THAT(caller->ops,
              ElementsAre("PendingCallContract", "PendingCodeAt", "CallContract", "CodeAt"));
}

// Each operation gets valid arguments, so the ended context is the only thing that can stop it.
// The empty operation list then shows that the check comes before the first request, not just
// before the last.
TEST(BoundContract, CancelledContextSendsNothing) {
  auto client = std::make_shared<FakeBackend>();
  auto contract = NewBoundContract(kContract, Abi(), client);
  auto ctx = NewContext();
  ctx->Cancel();

  CallOptions call;
  call.Context = ctx;
  EXPECT_EQ(contract->Call(call, "get", {}).err.Message(), "context canceled");
  // The keyed options leave the nonce unset, so Transact stops at the check ahead of its nonce
  // query.
  TransactOptions tx = NewKeyedTransactor(Key());
  tx.Context = ctx;
  EXPECT_EQ(contract->Transact(tx, "set", {eth::BigInt(1)}).err.Message(), "context canceled");
  FilterOptions filter;
  filter.Context = ctx;
  EXPECT_EQ(contract->FilterLogs(filter, "Anon", {}).err.Message(), "context canceled");
  WatchOptions watch;
  watch.Context = ctx;
  EXPECT_EQ(contract->WatchLogs(watch, "Anon", {}).err.Message(), "context canceled");
  EXPECT_TRUE(client->Ops().empty());

  // A context that is not cancelled changes nothing.
  tx.Context = NewContext();
  EXPECT_TRUE(contract->Transact(tx, "set", {eth::BigInt(1)}).ok());
}

// The backend keeps each query it receives, so the successful ones are read back by index: 0 for
// Anon, 1 and 2 for Named.
TEST(BoundContract, TopicListsOfAnonymousEventsAndIndexedTexts) {
  auto client = std::make_shared<FakeBackend>();
  auto contract = NewBoundContract(kContract, Abi(), client);
  const auto& abi = contract->abi();

  ASSERT_TRUE(contract->FilterLogs({}, "Anon", {{kWho}}).ok());
  // One list, not two: without a topic 0 the address of the first indexed field takes the first
  // position.
  EXPECT_THAT(client->queries.at(0).topics, ElementsAre(ElementsAre(eth::abi::AddressTopic(kWho))));

  // Two values in one list are alternatives for the same field. Each text is sent as the
  // Keccak-256 hash of its bytes, the form in which an indexed string is logged.
  ASSERT_TRUE(contract->FilterLogs({}, "Named", {{std::string("hello"), std::string("x")}}).ok());
  EXPECT_THAT(client->queries.at(1).topics,
              ElementsAre(ElementsAre(abi.FindEvent("Named")->Topic()),
                          ElementsAre(eth::Keccak256("hello"), eth::Keccak256("x"))));

  // No lists at all: topic 0 only.
  ASSERT_TRUE(contract->FilterLogs({}, "Named", {}).ok());
  EXPECT_EQ(client->queries.at(2).topics.size(), 1u);

  // More lists than indexed fields, or a value of the wrong kind: refused
  // before anything is asked.
  EXPECT_THAT(contract->FilterLogs({}, "Named", {{}, {}}).err.Message(),
              StartsWith("abi: 2 topic"));
  // An integer given for an address field fails while the topics are encoded.
  EXPECT_TRUE(contract->FilterLogs({}, "Anon", {{eth::BigInt(1)}}).err);
  // Still the three successful queries; the two refused ones never reached the backend.
  EXPECT_EQ(client->Count("FilterLogs"), 3u);
}

TEST(BoundContract, DecodesAnonymousAndHashedFields) {
  auto contract = NewBoundContract(kContract, Abi(), std::make_shared<FakeBackend>());
  // The indexed address goes into the topics and the integer into the data; decoding has to merge
  // the two back into field order.
  auto enc = eth::abi::EncodeLog(*contract->abi().FindEvent("Anon"), {kWho, eth::BigInt(5)});
  ASSERT_TRUE(enc.ok());
  eth::Log log;
  log.topics = enc.value().topics;
  log.data = enc.value().data;
  auto fields = contract->UnpackLog("Anon", log);
  ASSERT_TRUE(fields.ok()) << fields.err.Message();
  EXPECT_EQ(std::get<eth::Address>(fields.value().values[0]), kWho);
  EXPECT_EQ(std::get<eth::BigInt>(fields.value().values[1]), 5);
}

// A contract works out its selectors and topics once: each call, query and
// decoded log uses its own function's or event's, never a neighbour's.
TEST(BoundContract, EachFunctionAndEventKeepsItsOwnSelectorAndTopic) {
  // Functions and events are interleaved on purpose: an index counted over the whole ABI, and not
  // within its own kind, would pick a wrong entry. Each of the three events has exactly one
  // indexed field, so their logs have the same number of topics.
  constexpr std::string_view kMany = R"([
    {"type":"event","name":"A","inputs":[{"name":"x","type":"uint256","indexed":true}]},
    {"type":"function","name":"f","inputs":[],"outputs":[]},
    {"type":"function","name":"g","inputs":[{"name":"a","type":"address"}],"outputs":[]},
    {"type":"event","name":"B","inputs":[{"name":"x","type":"address","indexed":true}]},
    {"type":"function","name":"h","inputs":[{"name":"b","type":"bytes"},
                                            {"name":"n","type":"uint64"}],"outputs":[]},
    {"type":"event","name":"C","inputs":[{"name":"x","type":"uint256","indexed":true},
                                         {"name":"y","type":"uint256"}]}
  ])";
  auto abi = eth::abi::ParseAbi(kMany);
  ASSERT_TRUE(abi.ok()) << abi.err.Message();
  auto client = std::make_shared<FakeBackend>();
  auto contract = NewBoundContract(kContract, abi.value(), client);
  for (const auto& fn : abi.value().functions) {
    SCOPED_TRACE(fn.name);
    std::vector<eth::abi::Value> args;
    for (const auto& in : fn.inputs) args.push_back(eth::abi::ZeroValue(in.type));
    auto packed = contract->Pack(fn.name, args);
    ASSERT_TRUE(packed.ok()) << packed.err.Message();
    // The two-argument Pack is given no stored selector, which makes it an independent check on
    // the one the contract looked up.
    EXPECT_EQ(packed.value().data, eth::abi::Pack(fn, args).value());
    // A selector is the first 4 bytes of the Keccak-256 hash of the signature, worked out here
    // without the contract's tables.
    const eth::Hash h = eth::Keccak256(fn.Signature());
    EXPECT_TRUE(std::equal(h.data(), h.data() + 4, packed.value().data.begin()));
  }
  for (size_t i = 0; i < abi.value().events.size(); ++i) {
    const auto& ev = abi.value().events[i];
    SCOPED_TRACE(ev.name);
    ASSERT_TRUE(contract->FilterLogs({}, ev.name, {}).ok());
    EXPECT_THAT(client->queries.back().topics,
                ElementsAre(ElementsAre(eth::Keccak256(ev.Signature()))));
    std::vector<eth::abi::Value> fields;
    for (const auto& in : ev.inputs) fields.push_back(eth::abi::ZeroValue(in.type));
    auto enc = eth::abi::EncodeLog(ev, fields);
    ASSERT_TRUE(enc.ok()) << enc.err.Message();
    eth::Log log;
    log.topics = enc.value().topics;
    log.data = enc.value().data;
    EXPECT_TRUE(contract->UnpackLog(ev.name, log).ok());
    // A log of the next event with the same indexed count is refused by its topic.
    log.topics[0] = eth::Keccak256(abi.value().events[(i + 1) % 3].Signature());
    // With equal topic counts, only the comparison of topic 0 can refuse this log. The index wraps
    // round, so C is tested with the topic of A.
    EXPECT_THAT(contract->UnpackLog(ev.name, log).err.Message(),
                ::testing::HasSubstr("is not the topic of " + ev.Signature()));
  }
}

TEST(BoundContract, UnknownNamesAndOversizedNonce) {
  auto client = std::make_shared<FakeBackend>();
  auto contract = NewBoundContract(kContract, Abi(), client);
  EXPECT_EQ(contract->Call({}, "gets", {}).err.Message(), "abi: no function named \"gets\"");
  // Names are case-sensitive: the ABI has "set", not "Set".
  EXPECT_TRUE(contract->Transact(NewKeyedTransactor(Key()), "Set", {eth::BigInt(1)}).err);
  EXPECT_EQ(contract->FilterLogs({}, "Nameless", {}).err.Message(),
            "abi: no event named \"Nameless\"");
  // "get" exists, but as a function; events are looked up apart from functions.
  EXPECT_TRUE(contract->UnpackLog("get", {}).err);

  TransactOptions opts = NewKeyedTransactor(Key());
  // 2^64 is one more than the largest 64-bit nonce.
  opts.Nonce = eth::BigInt(1) << 64;
  EXPECT_THAT(contract->Transact(opts, "set", {eth::BigInt(1)}).err.Message(),
              StartsWith("invalid nonce: "));
  // Each failure above, the nonce included, came before any request to the node.
  EXPECT_TRUE(client->Ops().empty());
}

TEST(KeyedTransactor, SignsHomesteadForItsOwnAccountOnly) {
  const eth::PrivateKey key = Key();
  TransactOptions opts = NewKeyedTransactor(key);
  EXPECT_EQ(opts.From, key.ToAddress());
  // What the signer's options leave unset is what Transact later fills in from the node.
  EXPECT_FALSE(opts.Nonce || opts.GasPrice || opts.Value);
  EXPECT_EQ(opts.GasLimit, 0u);

  std::set<eth::BigInt> vs;
  // Several nonces give several different hashes to sign, so that both possible values of v turn
  // up in the set.
  for (uint64_t nonce = 0; nonce < 8; ++nonce) {
    eth::Transaction tx;
    tx.nonce = nonce;
    tx.gasPrice = 1000000000;
    tx.gas = 21000;
    tx.to = kContract;
    tx.data = {0x01, 0x02};
    auto signed_tx = opts.Signer(eth::SigningScheme::Homestead, opts.From, tx);
    ASSERT_TRUE(signed_tx.ok()) << signed_tx.err.Message();
    vs.insert(signed_tx.value().v);
    // Recovering the sender from the signature proves that it covers this very transaction and was
    // made with this key.
    auto sender = eth::RecoverSender(signed_tx.value());
    ASSERT_TRUE(sender.ok()) << sender.err.Message();
    EXPECT_EQ(sender.value(), key.ToAddress());
    // Only the signature values were added.
    signed_tx.value().v = signed_tx.value().r = signed_tx.value().s = 0;
    // `tx` itself was never signed, so once the signature values are cleared any difference left
    // would be a field the signer had changed.
    EXPECT_EQ(signed_tx.value(), tx);
  }
  // Homestead signatures carry 27 or 28 in v, depending on the recovery bit; a chain id mixed in,
  // as EIP-155 does, would give other values.
  EXPECT_EQ(vs, (std::set<eth::BigInt>{27, 28}));

  // The signer holds one key, so a request for another account has to fail instead of yielding a
  // signature by the wrong sender.
  auto other = opts.Signer(eth::SigningScheme::Homestead, kWho, eth::Transaction());
  EXPECT_EQ(other.err.Message(), "not authorized to sign this account");
  // The account is right here, so it is the scheme alone that gets refused.
  auto eip155 = opts.Signer(eth::SigningScheme::Eip155, opts.From, eth::Transaction());
  EXPECT_TRUE(eip155.err);
}

}  // namespace
}  // namespace bind
