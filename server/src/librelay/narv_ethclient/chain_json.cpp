/*
 * Turns JSON values from a node into chain records. A FieldReader wraps one object, the fields are
 * read through it one after another, and its error state is checked once at the end, so a record
 * is returned only when its reads succeeded. Headers and logs have shared readers because they
 * also occur inside blocks, lists and receipts. Transactions get one more check: their fields must
 * hash to the hash the node gave.
 */
#include "librelay/narv_ethclient/chain_json.h"

#include "librelay/narv_ethclient/json_fields.h"

namespace ethclient {
namespace json = boost::json;

namespace {

base::Error Invalid(const char* record, const base::Error& err) {
  return base::Errorf("invalid {}: {}", record, err.Message());
}

// Leaves the error check to the caller, which knows the record's name for the message. Until then
// the returned values mean nothing.
eth::Header ReadHeader(FieldReader& f) {
  eth::Header h;
  h.hash = f.Hash("hash");
  h.parentHash = f.Hash("parentHash");
  h.number = f.Quantity("number");
  h.time = f.Uint64("timestamp");
  h.gasLimit = f.Uint64("gasLimit");
  h.gasUsed = f.Uint64("gasUsed");
  h.baseFee = f.OptionalQuantity("baseFeePerGas");
  return h;
}

eth::Log ReadLog(FieldReader& f) {
  eth::Log l;
  l.address = f.Address("address");
  l.topics = f.Hashes("topics");
  l.data = f.Data("data");
  l.blockNumber = f.Uint64("blockNumber");
  l.txHash = f.Hash("transactionHash");
  l.txIndex = f.Uint64("transactionIndex");
  l.blockHash = f.Hash("blockHash");
  l.index = f.Uint64("logIndex");
  l.removed = f.Bool("removed", false);
  return l;
}

/// The log objects of a list, each failure naming its position.
base::Result<std::vector<eth::Log>> ReadLogList(const json::value& v) {
  // Null is refused here as well, so a receipt with null logs fails; only DecodeLogs lets null
  // pass, before it calls this.
  if (!v.is_array()) return base::Errorf("not a list: {}", JsonExcerpt(v));
  const json::array& items = v.get_array();
  std::vector<eth::Log> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // A new reader for each item keeps its failure tied to position i.
    FieldReader f(items[i]);
    eth::Log l = ReadLog(f);
    if (!f.ok()) return base::Errorf("log {}: {}", i, f.Err().Message());
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

base::Result<eth::Header> DecodeHeader(const json::value& v) {
  FieldReader f(v);
  eth::Header h = ReadHeader(f);
  if (!f.ok()) return Invalid("header", f.Err());
  return h;
}

base::Result<eth::Block> DecodeBlock(const json::value& v) {
  FieldReader f(v);
  eth::Block b;
  b.header = ReadHeader(f);
  b.transactions = f.Hashes("transactions");
  if (!f.ok()) return Invalid("block", f.Err());
  return b;
}

base::Result<eth::Log> DecodeLog(const json::value& v) {
  FieldReader f(v);
  eth::Log l = ReadLog(f);
  if (!f.ok()) return Invalid("log", f.Err());
  return l;
}

base::Result<std::vector<eth::Log>> DecodeLogs(const json::value& v) {
  if (v.is_null()) return std::vector<eth::Log>{};
  auto logs = ReadLogList(v);
  if (!logs.ok()) return Invalid("logs", logs.err);
  return logs;
}

base::Result<eth::Receipt> DecodeReceipt(const json::value& v) {
  FieldReader f(v);
  eth::Receipt r;
  r.status = f.Uint64("status");
  r.txHash = f.Hash("transactionHash");
  r.blockHash = f.Hash("blockHash");
  r.blockNumber = f.Uint64("blockNumber");
  r.gasUsed = f.Uint64("gasUsed");
  r.contractAddress = f.OptionalAddress("contractAddress");
  if (const json::value* logs = f.Required("logs")) {
    auto list = ReadLogList(*logs);
    if (list.ok()) {
      r.logs = std::move(list.value());
    } else {
      // Hands the inner failure to the receipt's reader, giving a path such as: field "logs": log
      // 0: field "address".
      f.Fail("logs", list.err);
    }
  }
  if (!f.ok()) return Invalid("receipt", f.Err());
  return r;
}

base::Result<std::pair<eth::Transaction, bool>> DecodeTransactionAnswer(const json::value& v) {
  FieldReader f(v);
  // Checked first, so that another type is reported as such and not as some field it lacks.
  if (auto type = f.OptionalQuantity("type"); type && *type != 0) {
    return base::Errorf("invalid transaction: type {} is not a legacy transaction",
                        eth::ToDecimal(*type));
  }
  eth::Transaction tx;
  tx.nonce = f.Uint64("nonce");
  tx.gasPrice = f.Quantity("gasPrice");
  tx.gas = f.Uint64("gas");
  // OptionalAddress alone would take a missing "to" for a contract creation; Required makes only
  // an explicit null mean that.
  if (f.Required("to")) tx.to = f.OptionalAddress("to");
  tx.value = f.Quantity("value");
  tx.data = f.Data("input");
  tx.v = f.Quantity("v");
  tx.r = f.Quantity("r");
  tx.s = f.Quantity("s");
  eth::Hash hash = f.Hash("hash");
  bool pending = false;
  if (const json::value* block = f.Required("blockNumber")) {
    pending = block->is_null();
    // The number is not kept; the call only makes a malformed one an error.
    if (!pending) f.Uint64("blockNumber");
  }
  if (!f.ok()) return Invalid("transaction", f.Err());
  // The encoding is made only for its error, so fields that cannot be encoded are reported before
  // the hash is compared.
  auto rlp = eth::EncodeTransaction(tx);
  if (!rlp.ok()) return Invalid("transaction", rlp.err);
  if (tx.Hash() != hash) {
    return base::Errorf("invalid transaction: fields hash to {}, not to the given {}",
                        tx.Hash().Hex(), hash.Hex());
  }
  return std::make_pair(std::move(tx), pending);
}

}  // namespace ethclient
