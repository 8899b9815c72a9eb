/*
 * Feeds hand-built JSON to the decoders and checks both the records and the exact wording of
 * errors. Builder functions give one valid object for each record kind, and With changes or
 * removes a single field, so a failing case has one cause. The malformed inputs sit in tables of
 * key, replacement and expected message. Transactions are really signed first, because their
 * decoder recomputes the hash.
 */
#include "librelay/narv_ethclient/chain_json.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "eth/hex.h"
#include "eth/private_key.h"
#include "eth/signer.h"

namespace ethclient {
namespace {
namespace json = boost::json;

/// A JSON string of `s`.
json::value J(const std::string& s) {
  return json::string(s);
}

// Three different hashes, so that a decoder mixing up two hash fields of a header or receipt is
// caught.
const std::string kHashA = "0x" + std::string(64, 'a');
const std::string kHashB = "0x" + std::string(64, 'b');
const std::string kHashC = "0x" + std::string(64, 'c');
// In mixed-case checksum form, so tests compare it with the output of eth::Checksum and not with
// plain lowercase hex.
const std::string kAddr = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// The last two fields, "miner" and "extraData", are not read by the decoder; they show that extra
// fields do no harm.
json::object HeaderJson() {
  return {{"hash", kHashA},          {"parentHash", kHashB},
          {"number", "0x3e8"},       {"timestamp", "0x6b2a9165"},
          {"gasLimit", "0x1c9c380"}, {"gasUsed", "0x5208"},
          {"baseFeePerGas", "0x7"},  {"miner", kAddr},
          {"extraData", "0x"}};
}

// The block number, transaction index and log index are 16, 2 and 5, so a swap among them would
// show.
json::object LogJson() {
  return {{"address", kAddr},          {"topics", json::array{kHashA, kHashB}},
          {"data", "0x0102"},          {"blockNumber", "0x10"},
          {"transactionHash", kHashC}, {"transactionIndex", "0x2"},
          {"blockHash", kHashB},       {"logIndex", "0x5"},
          {"removed", false}};
}

json::object ReceiptJson() {
  return {{"status", "0x1"},
          {"transactionHash", kHashC},
          {"blockHash", kHashB},
          {"blockNumber", "0x10"},
          {"gasUsed", "0x5208"},
          {"contractAddress", nullptr},
          {"logs", json::array{LogJson()}}};
}

/// A value of `base` with `key` replaced by `v`, or removed when `v` is the
/// string "<absent>".
json::value With(json::object base, const std::string& key, json::value v) {
  // The marker has to be a string inside the JSON value because null is itself a case under test:
  // absent and null are different inputs and often give different results.
  if (v.is_string() && v.get_string() == "<absent>") {
    base.erase(key);
  } else {
    // Also adds a key the object did not have, which is how a header gains its "transactions" and
    // becomes a block. The object was passed by value, so the caller's copy stays as it was.
    base[key] = std::move(v);
  }
  return base;
}

TEST(ChainJson, HeaderAndBlockReadEveryField) {
  auto h = DecodeHeader(HeaderJson());
  ASSERT_TRUE(h.ok()) << h.err.Message();
  EXPECT_EQ(h.value().hash.Hex(), kHashA);
  EXPECT_EQ(h.value().parentHash.Hex(), kHashB);
  // 0x3e8 is 3*256 + 14*16 + 8 = 1000.
  EXPECT_EQ(h.value().number, 1000);
  EXPECT_EQ(h.value().time, 1797951845u);
  EXPECT_EQ(h.value().gasLimit, 30000000u);
  EXPECT_EQ(h.value().gasUsed, 21000u);
  EXPECT_EQ(h.value().baseFee, eth::BigInt(7));

  // Blocks before EIP-1559 have no base fee; some nodes write null.
  EXPECT_FALSE(DecodeHeader(With(HeaderJson(), "baseFeePerGas", "<absent>")).value().baseFee);
  // Null and absent both leave the optional empty, whereas a base fee of zero would be a value.
  EXPECT_FALSE(DecodeHeader(With(HeaderJson(), "baseFeePerGas", nullptr)).value().baseFee);

  auto b = DecodeBlock(With(HeaderJson(), "transactions", json::array{kHashB, kHashC}));
  ASSERT_TRUE(b.ok()) << b.err.Message();
  EXPECT_EQ(b.value().header.number, 1000);
  ASSERT_EQ(b.value().transactions.size(), 2u);
  EXPECT_EQ(b.value().transactions[1].Hex(), kHashC);
}

TEST(ChainJson, MalformedHeaderNamesTheField) {
  // Quantities have a single accepted spelling: 0x03e8 would also be 1000 but is refused for its
  // leading zero, and digits without the prefix are refused too. The timestamp case is 2^64, a 1
  // followed by 16 zeros, the smallest number that no longer fits 64 bits.
  struct Case {
    const char* key;
    json::value value;
    const char* want;
  } cases[] = {
      {"number", "<absent>", R"(invalid header: field "number": missing)"},
      {"number", nullptr, R"(invalid header: field "number": not a string: null)"},
      {"number", 1000, R"(invalid header: field "number": not a string: 1000)"},
      {"number", "0x", R"(invalid header: field "number": invalid quantity "0x")"},
      {"number", "1000", R"(invalid header: field "number": invalid quantity "1000")"},
      {"number", "0x03e8",
       R"(invalid header: field "number": invalid quantity "0x03e8": leading zero digits)"},
      {"timestamp", "0x10000000000000000",
       R"(invalid header: field "timestamp": invalid quantity: 17 digits, more than the 16 of a 64-bit value)"},
      {"gasUsed", "0xg", R"(invalid header: field "gasUsed": invalid quantity "0xg")"},
      {"hash", J("0x" + std::string(62, 'a')),
       R"(invalid header: field "hash": hex string has wrong length or no 0x prefix, want 64 hex digits)"},
      {"parentHash", "<absent>", R"(invalid header: field "parentHash": missing)"},
      {"baseFeePerGas", "0x", R"(invalid header: field "baseFeePerGas": invalid quantity "0x")"},
  };
  for (const auto& c : cases) {
    auto h = DecodeHeader(With(HeaderJson(), c.key, c.value));
    // The whole message is compared here, not just its start, so a change of wording in the reader
    // or in the hex parsing breaks this test.
    EXPECT_EQ(h.err.Message(), c.want) << c.key << " = " << json::serialize(c.value);
  }
  // With no object there is no field to name, so the message shows the value itself.
  EXPECT_EQ(DecodeHeader(json::array{}).err.Message(), "invalid header: not an object: []");
  // A complete header is still no block: "transactions" must be present.
  EXPECT_EQ(DecodeBlock(HeaderJson()).err.Message(),
            R"(invalid block: field "transactions": missing)");
  EXPECT_EQ(
      DecodeBlock(With(HeaderJson(), "transactions", json::array{kHashA, "0x12"})).err.Message(),
      R"(invalid block: field "transactions": item 1: hex string has wrong length or no 0x )"
      R"(prefix, want 64 hex digits)");
}

TEST(ChainJson, LogReadsEveryField) {
  auto l = DecodeLog(LogJson());
  ASSERT_TRUE(l.ok()) << l.err.Message();
  // Decoding drops the letter case, and the checksum form is computed afresh from the address
  // bytes.
  EXPECT_EQ(eth::Checksum(l.value().address), kAddr);
  ASSERT_EQ(l.value().topics.size(), 2u);
  EXPECT_EQ(l.value().topics[0].Hex(), kHashA);
  EXPECT_EQ(l.value().topics[1].Hex(), kHashB);
  EXPECT_EQ(l.value().data, (eth::Bytes{1, 2}));
  EXPECT_EQ(l.value().blockNumber, 16u);
  EXPECT_EQ(l.value().txHash.Hex(), kHashC);
  EXPECT_EQ(l.value().txIndex, 2u);
  EXPECT_EQ(l.value().blockHash.Hex(), kHashB);
  EXPECT_EQ(l.value().index, 5u);
  EXPECT_FALSE(l.value().removed);
  EXPECT_TRUE(DecodeLog(With(LogJson(), "removed", true)).value().removed);
  EXPECT_FALSE(DecodeLog(With(LogJson(), "removed", "<absent>")).value().removed);
  // An empty list of topics is valid and differs from a missing one.
  EXPECT_TRUE(DecodeLog(With(LogJson(), "topics", json::array{})).value().topics.empty());
}

TEST(ChainJson, MalformedLogNamesTheField) {
  // The address case has 38 hex digits, two short of an address. "0x-1" makes sure no sign slips
  // through number parsing, and the text "false" must not pass as a boolean.
  struct Case {
    const char* key;
    json::value value;
    const char* want;
  } cases[] = {
      {"address", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea", R"(invalid log: field "address": )"},
      {"topics", J(kHashA), R"(invalid log: field "topics": not a list: "0xaaaa)"},
      {"topics", json::array{kHashA, nullptr},
       R"(invalid log: field "topics": item 1: not a string: null)"},
      {"data", "0x123", R"(invalid log: field "data": hex string of odd length)"},
      {"data", "0102", R"(invalid log: field "data": hex string without 0x prefix)"},
      {"data", "<absent>", R"(invalid log: field "data": missing)"},
      {"blockNumber", nullptr, R"(invalid log: field "blockNumber": not a string: null)"},
      {"transactionIndex", "<absent>", R"(invalid log: field "transactionIndex": missing)"},
      {"logIndex", "0x-1", R"(invalid log: field "logIndex": invalid quantity "0x-1")"},
      {"removed", "false", R"(invalid log: field "removed": not a boolean: "false")"},
  };
  for (const auto& c : cases) {
    auto l = DecodeLog(With(LogJson(), c.key, c.value));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets a case leave out the end of a long message, such as the excerpt of the offending
    // value.
    EXPECT_EQ(l.err.Message().rfind(c.want, 0), 0u)
        << c.key << ": got " << l.err.Message() << ", want prefix " << c.want;
  }
}

TEST(ChainJson, LogListsAndReceipts) {
  // Null stands for no logs at all.
  auto none = DecodeLogs(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  auto two = DecodeLogs(json::array{LogJson(), With(LogJson(), "logIndex", "0x6")});
  ASSERT_TRUE(two.ok()) << two.err.Message();
  ASSERT_EQ(two.value().size(), 2u);
  EXPECT_EQ(two.value()[1].index, 6u);
  // The first log is good and the second bad, so the message must say log 1. The record is called
  // "logs" here, while a log decoded by itself is reported as "log".
  EXPECT_EQ(DecodeLogs(json::array{LogJson(), With(LogJson(), "data", "0x1")}).err.Message(),
            R"(invalid logs: log 1: field "data": hex string of odd length)");
  // An empty object is not taken for an empty list; among values that are not lists, only null is
  // let through.
  EXPECT_EQ(DecodeLogs(json::object{}).err.Message(), "invalid logs: not a list: {}");

  auto r = DecodeReceipt(ReceiptJson());
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value().status, 1u);
  EXPECT_EQ(r.value().txHash.Hex(), kHashC);
  EXPECT_EQ(r.value().blockHash.Hex(), kHashB);
  EXPECT_EQ(r.value().blockNumber, 16u);
  EXPECT_EQ(r.value().gasUsed, 21000u);
  // The sample has an explicit null here, and the absent key is tried further down; both mean that
  // no contract was created.
  EXPECT_FALSE(r.value().contractAddress);
  ASSERT_EQ(r.value().logs.size(), 1u);
  EXPECT_EQ(r.value().logs[0].index, 5u);
  // Status 0 marks a failed transaction, which is a valid answer and must decode without an error.
  EXPECT_EQ(DecodeReceipt(With(ReceiptJson(), "status", "0x0")).value().status, 0u);
  EXPECT_EQ(
      eth::Checksum(
          *DecodeReceipt(With(ReceiptJson(), "contractAddress", J(kAddr))).value().contractAddress),
      kAddr);
  EXPECT_FALSE(
      DecodeReceipt(With(ReceiptJson(), "contractAddress", "<absent>")).value().contractAddress);

  // The last case puts a number where a log's address belongs, and its message shows the full path
  // from the receipt through the list position to the inner field.
  struct Case {
    const char* key;
    json::value value;
    const char* want;
  } cases[] = {
      // A pre-Byzantium receipt (state root instead of status) tells the
      // relay nothing about success: refused rather than read as failure.
      {"status", "<absent>", R"(invalid receipt: field "status": missing)"},
      {"status", true, R"(invalid receipt: field "status": not a string: true)"},
      {"transactionHash", "0x", R"(invalid receipt: field "transactionHash": hex string has)"},
      {"contractAddress", "0x12", R"(invalid receipt: field "contractAddress": hex string has)"},
      {"logs", "<absent>", R"(invalid receipt: field "logs": missing)"},
      {"logs", json::array{With(LogJson(), "address", 5)},
       R"(invalid receipt: field "logs": log 0: field "address": not a string: 5)"},
  };
  for (const auto& c : cases) {
    auto got = DecodeReceipt(With(ReceiptJson(), c.key, c.value));
    EXPECT_EQ(got.err.Message().rfind(c.want, 0), 0u)
        << c.key << ": got " << got.err.Message() << ", want prefix " << c.want;
  }
}

/// The transaction object a node gives for `tx`, as of a mined transaction.
json::object TransactionJson(const eth::Transaction& tx) {
  // The hash is computed from the transaction as passed in, so it must be signed already and its
  // fields final. Of the remaining keys, "from", "chainId", "blockHash" and "transactionIndex" are
  // ignored by the decoder.
  return {{"blockHash", kHashB},
          {"blockNumber", "0x10"},
          {"from", kAddr},
          {"gas", eth::ToQuantity(tx.gas)},
          {"gasPrice", eth::ToQuantity(tx.gasPrice)},
          {"hash", tx.Hash().Hex()},
          {"input", eth::Hex(tx.data)},
          {"nonce", eth::ToQuantity(tx.nonce)},
          {"to", tx.to ? json::value(tx.to->Hex()) : json::value(nullptr)},
          {"transactionIndex", "0x0"},
          {"value", eth::ToQuantity(tx.value)},
          {"type", "0x0"},
          {"chainId", "0x539"},
          {"v", eth::ToQuantity(tx.v)},
          {"r", eth::ToQuantity(tx.r)},
          {"s", eth::ToQuantity(tx.s)}};
}

// A fixed key of 32 bytes of 0x44, so that the signer is the same in each run.
eth::PrivateKey Key() {
  return eth::PrivateKey::FromBytes(eth::DecodeHexNoPrefix(std::string(64, '4')).value()).value();
}

// Signing for chain 1337 puts the chain into v, which becomes 2*1337 + 35 = 2709 or one more. The
// two data bytes make sure that "input" is really carried over and not merely empty on both sides.
eth::Transaction SignedTransfer() {
  eth::Transaction tx;
  tx.nonce = 9;
  tx.gasPrice = 20000000000;
  tx.gas = 21000;
  tx.to = eth::Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = eth::BigInt("1000000000000000000");
  tx.data = {0xde, 0xad};
  return eth::SignEip155(tx, Key(), 1337).value();
}

TEST(ChainJson, TransactionAnswer) {
  eth::Transaction tx = SignedTransfer();
  auto mined = DecodeTransactionAnswer(TransactionJson(tx));
  ASSERT_TRUE(mined.ok()) << mined.err.Message();
  // Compares the transaction as a whole, signature values included.
  EXPECT_EQ(mined.value().first, tx);
  EXPECT_FALSE(mined.value().second);

  // The block hash is still in the object, so this also shows that the null block number alone
  // decides the pending flag.
  auto pending = DecodeTransactionAnswer(With(TransactionJson(tx), "blockNumber", nullptr));
  ASSERT_TRUE(pending.ok()) << pending.err.Message();
  EXPECT_TRUE(pending.value().second);
  // Older nodes send no "type" for legacy transactions.
  EXPECT_TRUE(DecodeTransactionAnswer(With(TransactionJson(tx), "type", "<absent>")).ok());

  eth::Transaction creation = tx;
  creation.to.reset();
  // Signed without a chain id, so v is 27 or 28 here. The creation thus covers the older signature
  // form as well as the null "to".
  creation = eth::SignHomestead(creation, Key()).value();
  auto created = DecodeTransactionAnswer(TransactionJson(creation));
  ASSERT_TRUE(created.ok()) << created.err.Message();
  EXPECT_FALSE(created.value().first.to);
  EXPECT_EQ(created.value().first, creation);

  // The cases fail at different stages: the type before other fields are read, then missing or
  // malformed fields, and last the hash comparison. Nonce 0xa is a valid 10, but 9 was signed, so
  // only the recomputed hash can reveal it.
  struct Case {
    const char* key;
    json::value value;
    const char* want;
  } cases[] = {
      {"type", "0x2", "invalid transaction: type 2 is not a legacy transaction"},
      {"to", "<absent>", R"(invalid transaction: field "to": missing)"},
      {"blockNumber", "<absent>", R"(invalid transaction: field "blockNumber": missing)"},
      {"blockNumber", "0x", R"(invalid transaction: field "blockNumber": invalid quantity "0x")"},
      {"input", "<absent>", R"(invalid transaction: field "input": missing)"},
      {"v", "0x", R"(invalid transaction: field "v": invalid quantity "0x")"},
      // A field that decodes but differs from what was signed shows in the hash.
      {"nonce", "0xa", "invalid transaction: fields hash to 0x"},
      {"hash", J(kHashA), "invalid transaction: fields hash to 0x"},
  };
  for (const auto& c : cases) {
    auto got = DecodeTransactionAnswer(With(TransactionJson(tx), c.key, c.value));
    // A prefix is enough, since the hash cases end in computed digits that the table does not
    // spell out.
    EXPECT_EQ(got.err.Message().rfind(c.want, 0), 0u)
        << c.key << ": got " << got.err.Message() << ", want prefix " << c.want;
  }
}

}  // namespace
}  // namespace ethclient
