/*
 * Answers chain queries by JSON-RPC calls to a node over one rpc::Client. A method first writes
 * its arguments in the node's form, and returns an error without sending anything if that fails;
 * then it sends the request and decodes the answer strictly. Single values are decoded through
 * Scalar, while blocks, logs, transactions and receipts go to their own decoders, after a null
 * answer to a lookup has become a not-found error. View calls travel in one batch, which can carry
 * a balance query in front. NewEthClient dials the node and builds the client on that connection.
 */
#include "librelay/narv_ethclient/narv_client.h"

#include <boost/json/serialize.hpp>
#include <limits>
#include <string>
#include <utility>

#include "base/quote.h"
#include "eth/hex.h"
#include "librelay/narv_ethclient/chain_json.h"
#include "librelay/narv_ethclient/json_fields.h"
#include "librelay/narv_ethclient/log_subscription.h"
#include "librelay/narv_ethclient/request_params.h"
#include "rpc/client.h"
#include "utils/log.h"

namespace ethclient {
namespace json = boost::json;

namespace {

// What the node answers (a null result) for a block, transaction or
// receipt it does not know.
base::Error NotFound() {
  // The kind lets a caller tell an unknown item from a failed call without comparing message
  // texts.
  return base::Error(base::ErrorKind::kNotFound, "not found");
}

// The node refuses a transaction signed without chain id by a message that
// holds this phrase; providers put their own words around it.
constexpr std::string_view kUnprotectedRefused =
    "only replay-protected (EIP-155) transactions allowed over RPC";

/// Added to every estimate of the node, as headroom over what its dry run
/// measured.
constexpr uint64_t kGasEstimateHeadroom = 20000;

/// A scalar answer decoded by `decode`, its failure naming the method.
template <typename T>
base::Result<T> Scalar(std::string_view method, const base::Result<json::value>& answer,
                       base::Result<T> (*decode)(const json::value&)) {
  // An error of the call itself passes unchanged; only a decoding failure gets the method's name.
  // The number 5 as chain id gives: invalid eth_chainId result: not a string: 5.
  if (!answer.ok()) return answer.err;
  auto v = decode(answer.value());
  if (!v.ok()) return base::Errorf("invalid {} result: {}", method, v.err.Message());
  return v;
}

// Signs, spaces, a "0x" prefix and the empty text are refused, so that the number parser sees
// nothing but digits.
bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// `defaultGasPrice` is the price SuggestGasPrice returns when the node suggests zero.
NarvClient::NarvClient(std::shared_ptr<rpc::Client> rpc, int64_t defaultGasPrice)
    : rpc_(std::move(rpc)), defaultGasPrice_(defaultGasPrice) {}

base::Result<json::value> NarvClient::Call(std::string_view method, json::array params) {
  return rpc_->Call(method, std::move(params));
}

base::Result<eth::BigInt> NarvClient::BalanceAt(const eth::Address& account,
                                                const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  return Scalar("eth_getBalance", Call("eth_getBalance", {account.Hex(), tag.value()}),
                QuantityValue);
}

base::Result<eth::Block> NarvClient::BlockByNumber(const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  // The false asks for the transactions' hashes instead of the full transactions.
  auto answer = Call("eth_getBlockByNumber", {tag.value(), false});
  if (!answer.ok()) return answer.err;
  if (answer.value().is_null()) return NotFound();
  return DecodeBlock(answer.value());
}

base::Result<eth::Bytes> NarvClient::CallContract(const eth::CallMsg& msg,
                                                  const std::optional<eth::BigInt>& block) {
  auto call = CallObject(msg);
  if (!call.ok()) return call.err;
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  return Scalar("eth_call", Call("eth_call", {std::move(call.value()), tag.value()}), DataValue);
}

namespace {

// The calls as "eth_call" requests at the block `tag`, in one batch after
// the `leading` requests, whose answers go to `answered`. Messages that
// cannot be written fail alone; the others go together.
std::vector<base::Result<eth::Bytes>> BatchCalls(rpc::Client& rpc,
                                                 const std::vector<eth::CallMsg>& msgs,
                                                 const std::string& tag,
                                                 std::vector<rpc::BatchRequest> leading,
                                                 std::vector<base::Result<json::value>>* answered) {
  std::vector<base::Result<eth::Bytes>> out(msgs.size());
  // Taken before `leading` is moved from; it is also the place of the first view call among the
  // answers.
  const size_t first = leading.size();
  std::vector<rpc::BatchRequest> requests = std::move(leading);
  // Maps the k-th request sent to its message. With one leading request and three messages, the
  // second of them unwritable, `sent` is {0, 2}; for k = 1, answers[1 + 1] goes to out[2], and
  // out[1] keeps its own error.
  std::vector<size_t> sent;
  requests.reserve(first + msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto call = CallObject(msgs[i]);
    if (!call.ok()) {
      out[i] = call.err;
      continue;
    }
    requests.push_back({"eth_call", {std::move(call.value()), tag}});
    sent.push_back(i);
  }
  auto answers = rpc.CallBatch(std::move(requests));
  // Relies on one answer per request, in the order of the requests. Anything that skips or
  // reorders a request above must keep `sent` in step.
  for (size_t k = 0; k < sent.size(); ++k) {
    out[sent[k]] = Scalar("eth_call", answers[first + k], DataValue);
  }
  if (answered) {
    // The leading answers go back undecoded, as only the caller knows which methods they belong
    // to.
    for (size_t k = 0; k < first; ++k) answered->push_back(std::move(answers[k]));
  }
  return out;
}

}  // namespace

std::vector<base::Result<eth::Bytes>> NarvClient::CallContracts(
    const std::vector<eth::CallMsg>& msgs, const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  // The error is repeated for each message, so the result still has one entry per message and
  // callers can index it by message.
  if (!tag.ok()) return std::vector<base::Result<eth::Bytes>>(msgs.size(), tag.err);
  return BatchCalls(*rpc_, msgs, tag.value(), {}, nullptr);
}

BalanceAndCalls NarvClient::BalanceAndCallContracts(const eth::Address& account,
                                                    const std::vector<eth::CallMsg>& msgs,
                                                    const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return {tag.err, std::vector<base::Result<eth::Bytes>>(msgs.size(), tag.err)};
  std::vector<rpc::BatchRequest> balance;
  // The balance goes in the same batch and under the same tag as the calls, which saves a round
  // trip.
  balance.push_back({"eth_getBalance", {account.Hex(), tag.value()}});
  std::vector<base::Result<json::value>> answered;
  // The balance needs a value from the start; this error stands until the batch's answer replaces
  // it.
  BalanceAndCalls out{base::Error("no answer to the balance query"), {}};
  out.calls = BatchCalls(*rpc_, msgs, tag.value(), std::move(balance), &answered);
  // The balance was the only leading request, so its answer is the first. It is decoded apart from
  // the calls, and a failure of one leaves the others as they are.
  if (!answered.empty()) out.balance = Scalar("eth_getBalance", answered[0], QuantityValue);
  return out;
}

// `block` is already in the node's form: what BlockParam wrote, or "pending". CodeAt and
// PendingCodeAt differ only in that.
base::Result<eth::Bytes> NarvClient::Code(const eth::Address& account, std::string block) {
  return Scalar("eth_getCode", Call("eth_getCode", {account.Hex(), block}), DataValue);
}

base::Result<eth::Bytes> NarvClient::CodeAt(const eth::Address& account,
                                            const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  return Code(account, std::move(tag.value()));
}

base::Result<uint64_t> NarvClient::EstimateGas(const eth::CallMsg& msg) {
  auto call = CallObject(msg);
  if (!call.ok()) return call.err;
  auto gas =
      Scalar("eth_estimateGas", Call("eth_estimateGas", {std::move(call.value())}), Uint64Value);
  if (!gas.ok()) return gas;
  // Compares by subtraction, because the sum itself could wrap around to a small number. An
  // estimate of 21000 passes and becomes 41000; one within 20000 of the type's maximum is refused.
  if (gas.value() > std::numeric_limits<uint64_t>::max() - kGasEstimateHeadroom) {
    return base::Errorf("gas estimate {} leaves no room for {} more", gas.value(),
                        kGasEstimateHeadroom);
  }
  return gas.value() + kGasEstimateHeadroom;
}

base::Result<std::vector<eth::Log>> NarvClient::FilterLogs(const eth::FilterQuery& query) {
  auto filter = FilterObject(query);
  if (!filter.ok()) return filter.err;
  auto answer = Call("eth_getLogs", {std::move(filter.value())});
  if (!answer.ok()) return answer.err;
  return DecodeLogs(answer.value());
}

base::Result<eth::Header> NarvClient::HeaderByNumber(const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  // The same request as in BlockByNumber, with only the header decoded from the answer.
  auto answer = Call("eth_getBlockByNumber", {tag.value(), false});
  if (!answer.ok()) return answer.err;
  if (answer.value().is_null()) return NotFound();
  return DecodeHeader(answer.value());
}

// Does not go through Scalar, because net_version answers with a decimal string such as "1" and
// not with a "0x" quantity.
base::Result<eth::BigInt> NarvClient::NetworkID() {
  auto answer = Call("net_version", {});
  if (!answer.ok()) return answer.err;
  const json::value& v = answer.value();
  auto invalid = [&] {
    // A string is shown by its own text, so that it is not quoted twice; any other value is shown
    // as JSON.
    std::string text = v.is_string() ? std::string(v.get_string()) : json::serialize(v);
    // The node's text in a log line: quoted (which escapes it) and cut.
    constexpr size_t kMaxQuoted = 64;
    // The text is cut before it is quoted, so an escape is never split and the closing quote is
    // kept. A text of 100 bytes shows its first 64, then the dots and (100 bytes).
    if (text.size() > kMaxQuoted) {
      return base::Errorf("invalid net_version result {}... ({} bytes)",
                          base::Quote(std::string_view(text).substr(0, kMaxQuoted)), text.size());
    }
    return base::Errorf("invalid net_version result {}", base::Quote(text));
  };
  if (!v.is_string() || !IsDecimal(v.get_string())) return invalid();
  auto id = eth::FromDecimal(v.get_string());
  if (id.err) return invalid();
  return id;
}

base::Result<eth::BigInt> NarvClient::ChainID() {
  return Scalar("eth_chainId", Call("eth_chainId", {}), QuantityValue);
}

// Serves NonceAt and PendingNonceAt. An account's transaction count is the nonce its next
// transaction takes, as nonces start at zero.
base::Result<uint64_t> NarvClient::TransactionCount(const eth::Address& account,
                                                    std::string block) {
  return Scalar("eth_getTransactionCount", Call("eth_getTransactionCount", {account.Hex(), block}),
                Uint64Value);
}

base::Result<uint64_t> NarvClient::NonceAt(const eth::Address& account,
                                           const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  return TransactionCount(account, std::move(tag.value()));
}

base::Result<eth::Bytes> NarvClient::PendingCodeAt(const eth::Address& account) {
  return Code(account, "pending");
}

base::Result<uint64_t> NarvClient::PendingNonceAt(const eth::Address& account) {
  // The "pending" tag asks the node to count transactions not yet in a block as well, so that
  // several can be sent in a row.
  return TransactionCount(account, "pending");
}

base::Error NarvClient::SendTransaction(const eth::Transaction& tx) {
  auto rlp = eth::EncodeTransaction(tx);
  if (!rlp.ok()) return rlp.err;
  // Only the error is kept; the transaction hash that the node answers on success is dropped.
  base::Error err = Call("eth_sendRawTransaction", {eth::Hex(rlp.value())}).err;
  // Only an error that is an answer is searched. It is rebuilt as an answer with the same text, so
  // callers lose nothing and can go by the kind instead of the phrase.
  if (err.IsAnswer() && err.Message().find(kUnprotectedRefused) != std::string::npos) {
    return base::Error::Answered(err.Message(), base::ErrorKind::kUnprotectedRefused);
  }
  return err;
}

base::Result<eth::Bytes> NarvClient::StorageAt(const eth::Address& account, const eth::Hash& slot,
                                               const std::optional<eth::BigInt>& block) {
  auto tag = BlockParam(block);
  if (!tag.ok()) return tag.err;
  // Read as data and not as a quantity, since a storage word comes with its leading zeros, which a
  // quantity may not have.
  return Scalar("eth_getStorageAt",
                Call("eth_getStorageAt", {account.Hex(), slot.Hex(), tag.value()}), DataValue);
}

base::Result<std::shared_ptr<ISubscription>> NarvClient::SubscribeFilterLogs(
    const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) {
  return SubscribeLogs(*rpc_, query, std::move(sink));
}

base::Result<eth::BigInt> NarvClient::SuggestGasPrice() {
  auto price = Scalar("eth_gasPrice", Call("eth_gasPrice", {}), QuantityValue);
  if (!price.ok()) return price;
  // Only a suggestion of zero is replaced: with a default of 1, an answer of "0x0" gives 1. A
  // failed call stays a failure and does not fall back to the default.
  if (price.value() == 0) {
    price.value() = defaultGasPrice_;
    LOG("New gasPrice is", price.value());
  }
  return price;
}

base::Result<std::pair<eth::Transaction, bool>> NarvClient::TransactionByHash(
    const eth::Hash& hash) {
  auto answer = Call("eth_getTransactionByHash", {hash.Hex()});
  if (!answer.ok()) return answer.err;
  if (answer.value().is_null()) return NotFound();
  return DecodeTransactionAnswer(answer.value());
}

base::Result<eth::Receipt> NarvClient::TransactionReceipt(const eth::Hash& hash) {
  auto answer = Call("eth_getTransactionReceipt", {hash.Hex()});
  if (!answer.ok()) return answer.err;
  // A node also answers null for a transaction that is still pending, so not found here does not
  // mean that the transaction is unknown.
  if (answer.value().is_null()) return NotFound();
  return DecodeReceipt(answer.value());
}

base::Result<std::shared_ptr<IClient>> NewEthClient(const std::string& url,
                                                    int64_t defaultGasPrice) {
  rpc::Options options;
  // Answers that the connection reports as stray have no caller waiting to take an error, so they
  // are written to the log.
  options.onStrayAnswer = [](const std::string& what) { LOG("Node connection:", what); };
  auto rpc = rpc::Client::Dial(url, options);
  if (!rpc.ok()) return rpc.err;
  return std::shared_ptr<IClient>(
      std::make_shared<NarvClient>(std::move(rpc.value()), defaultGasPrice));
}

}  // namespace ethclient
