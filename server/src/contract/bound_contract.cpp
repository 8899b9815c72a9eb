/*
 * Reaches a contract through the node by the names in its ABI: arguments are packed into call data
 * or topics, sent through the caller, transactor or filterer role, and the answers decoded. Calls,
 * transactions and log queries resolve the name and encode the values before the first request, so
 * a wrong name or value costs no traffic. The context is checked next, and again between the
 * requests of one operation where there are several. View calls share ViewCall, except a batch at
 * a block, which goes out together. A watch outlives its method through a shared state that the
 * backend's sink holds only weakly.
 */
#include "contract/bound_contract.h"

#include <optional>
#include <string>
#include <utility>

#include "contract/watch_state.h"
#include "eth/abi/decode.h"
#include "eth/abi/encode.h"
#include "eth/signer.h"

namespace bind {
namespace {

// Shared by single view calls, batches and gas estimates, so that callers see the same text
// whichever one meets the empty address.
constexpr const char* kNoCode = "no contract code at given address";

// Keeps the order of abi.functions with one entry each, because SelectorOf looks a selector up by
// position. Skipping or sorting entries here would hand out another function's selector.
std::vector<eth::FixedBytes<4>> FunctionSelectors(const eth::abi::Abi& abi) {
  std::vector<eth::FixedBytes<4>> out;
  out.reserve(abi.functions.size());
  for (const auto& fn : abi.functions) out.push_back(fn.Selector());
  return out;
}

std::vector<eth::Hash> EventTopics(const eth::abi::Abi& abi) {
  std::vector<eth::Hash> out;
  out.reserve(abi.events.size());
  for (const auto& ev : abi.events) out.push_back(ev.Topic());
  return out;
}

}  // namespace

// Members are initialised in the order the class declares them, and this list depends on it:
// selectors_ and topics_ read the member abi_, since the parameter has been moved from, and
// pending_ is cast from caller_ once that is set. pending_ owns nothing; caller_ keeps the object
// alive. It is null when the caller does not offer the pending role.
BoundContract::BoundContract(const eth::Address& address, eth::abi::Abi abi,
                             std::shared_ptr<IContractCaller> caller,
                             std::shared_ptr<IContractTransactor> transactor,
                             std::shared_ptr<IContractFilterer> filterer)
    : address_(address),
      abi_(std::move(abi)),
      selectors_(FunctionSelectors(abi_)),
      topics_(EventTopics(abi_)),
      caller_(std::move(caller)),
      pending_(dynamic_cast<IPendingContractCaller*>(caller_.get())),
      transactor_(std::move(transactor)),
      filterer_(std::move(filterer)) {}

base::Result<const eth::abi::Function*> BoundContract::Method(std::string_view name) const {
  if (const auto* fn = abi_.FindFunction(name)) return fn;
  return base::Errorf("abi: no function named {:?}", std::string(name));
}

// `fn` must be an element of this object's own abi_.functions, not a copy, as its index is the
// distance from the first element: the third function gives 2. TopicOf has the same precondition
// for events.
const eth::FixedBytes<4>& BoundContract::SelectorOf(const eth::abi::Function& fn) const {
  return selectors_[static_cast<size_t>(&fn - abi_.functions.data())];
}

const eth::Hash& BoundContract::TopicOf(const eth::abi::Event& ev) const {
  return topics_[static_cast<size_t>(&ev - abi_.events.data())];
}

base::Result<const eth::abi::Event*> BoundContract::EventNamed(std::string_view name) const {
  if (const auto* ev = abi_.FindEvent(name)) return ev;
  return base::Errorf("abi: no event named {:?}", std::string(name));
}

base::Result<eth::abi::NamedValues> BoundContract::Call(
    const CallOptions& opts, std::string_view method,
    const std::vector<eth::abi::Value>& args) const {
  auto fn = Method(method);
  if (!fn.ok()) return fn.err;
  auto data = eth::abi::Pack(*fn.value(), SelectorOf(*fn.value()), args);
  if (!data.ok()) return data.err;

  eth::CallMsg msg;
  msg.from = opts.From;
  msg.to = address_;
  msg.data = std::move(data.value());
  auto output = ViewCall(opts, msg);
  if (!output.ok()) return output.err;
  return eth::abi::UnpackOutputs(*fn.value(), output.value());
}

base::Result<BoundContract::PackedCall> BoundContract::Pack(
    std::string_view method, const std::vector<eth::abi::Value>& args) const {
  auto fn = Method(method);
  if (!fn.ok()) return fn.err;
  auto data = eth::abi::Pack(*fn.value(), SelectorOf(*fn.value()), args);
  if (!data.ok()) return data.err;
  // The result points into abi_, so it must not be used after this contract is destroyed.
  return PackedCall{fn.value(), std::move(data.value())};
}

eth::CallMsg BoundContract::Message(const CallOptions& opts, const PackedCall& call) const {
  eth::CallMsg msg;
  msg.from = opts.From;
  msg.to = address_;
  msg.data = call.data;
  return msg;
}

// A failure stays in the slot of its call and the others are still decoded. The exception is a
// context that has already ended, which fills each slot of a batch at a block with the same error.
std::vector<base::Result<eth::abi::NamedValues>> BoundContract::CallMany(
    const CallOptions& opts, const std::vector<PackedCall>& calls, const CallsSender& send) const {
  std::vector<base::Result<eth::abi::NamedValues>> out;
  out.reserve(calls.size());
  std::vector<base::Result<eth::Bytes>> outputs;
  if (opts.Pending) {
    // ViewCall checks the context and the empty answer for each call, so a cancellation halfway
    // fails the calls still to come and keeps the answers already received.
    for (const auto& c : calls) outputs.push_back(ViewCall(opts, Message(opts, c)));
  } else if (auto err = CheckContext(opts.Context)) {
    outputs.assign(calls.size(), err);
  } else {
    std::vector<eth::CallMsg> msgs;
    msgs.reserve(calls.size());
    for (const auto& c : calls) msgs.push_back(Message(opts, c));
    outputs = send ? send(msgs, opts.BlockNumber) : caller_->CallContracts(msgs, opts.BlockNumber);
    // Forces one entry per call, whatever the sender returned, because the decoding loop indexes
    // by call. With 3 calls and 2 answers the third becomes this error; surplus answers are
    // dropped.
    outputs.resize(calls.size(), base::Error("no answer to a view call"));
    // Empty answers are told from a missing contract by one code query.
    std::optional<base::Error> noCode;
    for (auto& o : outputs) {
      if (!o.ok() || !o.value().empty()) continue;
      // Unset means the code has not been asked for yet; an empty error means the address has
      // code. The query is therefore made at the first empty answer and reused: two empty answers
      // out of five cost one CodeAt, and none cost nothing.
      if (!noCode) {
        auto code = caller_->CodeAt(address_, opts.BlockNumber);
        noCode = !code.ok()             ? code.err
                 : code.value().empty() ? base::Error(kNoCode)
                                        : base::Error();
      }
      // When the address does have code, the empty answer stays as it is and UnpackOutputs judges
      // it.
      if (*noCode) o = *noCode;
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!outputs[i].ok()) {
      out.push_back(outputs[i].err);
    } else {
      out.push_back(eth::abi::UnpackOutputs(*calls[i].fn, outputs[i].value()));
    }
  }
  return out;
}

// An empty answer may come from a contract or from an address without code, so only then is the
// code queried, in the same state as the call. A failure or a non-empty answer returns after one
// request. An empty answer from existing code is returned as a success, for the decoder to judge.
base::Result<eth::Bytes> BoundContract::ViewCall(const CallOptions& opts,
                                                 const eth::CallMsg& msg) const {
  if (opts.Pending) {
    // Tested before the context, so a caller without the pending role gets this error even when
    // the context has ended. BlockNumber plays no part in a pending call.
    if (!pending_) return base::Error("backend does not support pending state");
    if (auto err = CheckContext(opts.Context)) return err;
    auto output = pending_->PendingCallContract(msg);
    if (!output.ok() || !output.value().empty()) return output;
    if (auto err = CheckContext(opts.Context)) return err;
    auto code = pending_->PendingCodeAt(address_);
    if (!code.ok()) return code.err;
    if (code.value().empty()) return base::Error(kNoCode);
    return output;
  }
  if (auto err = CheckContext(opts.Context)) return err;
  auto output = caller_->CallContract(msg, opts.BlockNumber);
  if (!output.ok() || !output.value().empty()) return output;
  if (auto err = CheckContext(opts.Context)) return err;
  auto code = caller_->CodeAt(address_, opts.BlockNumber);
  if (!code.ok()) return code.err;
  if (code.value().empty()) return base::Error(kNoCode);
  return output;
}

// Collects nonce, gas price and gas limit in turn, then signs, then sends; a failure at any step
// before the last means that nothing was sent. With all three set in the options, sending is the
// only request made.
base::Result<eth::Transaction> BoundContract::Transact(
    const TransactOptions& opts, std::string_view method,
    const std::vector<eth::abi::Value>& args) const {
  auto fn = Method(method);
  if (!fn.ok()) return fn.err;
  auto data = eth::abi::Pack(*fn.value(), SelectorOf(*fn.value()), args);
  if (!data.ok()) return data.err;

  eth::Transaction tx;
  tx.to = address_;
  tx.value = opts.Value.value_or(eth::BigInt(0));

  if (opts.Nonce) {
    // The transaction holds a 64-bit nonce while the option is a big integer, so a value such as
    // 2^64 is refused here instead of being cut down.
    auto nonce = eth::ToUint64(*opts.Nonce);
    if (!nonce.ok()) return base::Errorf("invalid nonce: {}", nonce.err);
    tx.nonce = nonce.value();
  } else {
    if (auto err = CheckContext(opts.Context)) return err;
    auto nonce = transactor_->PendingNonceAt(opts.From);
    if (!nonce.ok()) return base::Errorf("failed to retrieve account nonce: {}", nonce.err);
    tx.nonce = nonce.value();
  }

  if (opts.GasPrice) {
    tx.gasPrice = *opts.GasPrice;
  } else {
    if (auto err = CheckContext(opts.Context)) return err;
    auto price = transactor_->SuggestGasPrice();
    if (!price.ok()) return base::Errorf("failed to suggest gas price: {}", price.err);
    tx.gasPrice = std::move(price.value());
  }

  // Needs the value and the packed data, so `data` is moved into the transaction only after this
  // call; moved earlier, the estimate would be made for other call data.
  auto gas = GasLimit(opts, tx.value, data.value());
  if (!gas.ok()) return gas.err;
  tx.gas = gas.value();
  tx.data = std::move(data.value());

  if (!opts.Signer) return base::Error("no signer to authorize the transaction with");
  auto signed_tx = opts.Signer(eth::SigningScheme::Homestead, opts.From, std::move(tx));
  if (!signed_tx.ok()) return signed_tx.err;

  // The last point at which a cancellation, for instance during signing, still keeps the
  // transaction from going out.
  if (auto err = CheckContext(opts.Context)) return err;
  if (auto err = transactor_->SendTransaction(signed_tx.value())) return err;
  return signed_tx;
}

base::Result<uint64_t> BoundContract::GasLimit(const TransactOptions& opts,
                                               const eth::BigInt& value,
                                               const eth::Bytes& data) const {
  // Zero stands for "not set". A limit given by the caller skips the code check as well as the
  // estimate.
  if (opts.GasLimit != 0) return opts.GasLimit;
  if (auto err = CheckContext(opts.Context)) return err;
  // Sending to an address without code is a valid plain transfer, so an estimate could succeed
  // there; the code is checked first to turn that into an error.
  auto code = transactor_->PendingCodeAt(address_);
  if (!code.ok()) return code.err;
  if (code.value().empty()) return base::Error(kNoCode);

  eth::CallMsg msg;
  msg.from = opts.From;
  msg.to = address_;
  // The estimate runs with the same sender, value and data as the transaction, since the
  // contract's path, and so its gas, may depend on each of them.
  msg.value = value;
  msg.data = data;
  if (auto err = CheckContext(opts.Context)) return err;
  auto gas = transactor_->EstimateGas(msg);
  if (!gas.ok()) return base::Errorf("failed to estimate gas needed: {}", gas.err);
  return gas;
}

// Topics match by position. For a named event with two indexed fields, the query {{a, b}, {}}
// gives {{topic 0}, {a, b}, {}}: the empty list keeps its place and matches anything. For an
// anonymous event the first field moves up to position 0.
base::Result<std::vector<std::vector<eth::Hash>>> BoundContract::Topics(
    const eth::abi::Event& event, const TopicQuery& query) const {
  std::vector<const eth::abi::Param*> indexed;
  for (const auto& field : event.inputs) {
    if (field.indexed) indexed.push_back(&field);
  }
  if (query.size() > indexed.size()) {
    return base::Errorf("abi: {} topic lists for the {} indexed fields of {}", query.size(),
                        indexed.size(), event.name);
  }
  std::vector<std::vector<eth::Hash>> topics;
  topics.reserve(1 + query.size());
  if (!event.anonymous) topics.push_back({TopicOf(event)});
  for (size_t i = 0; i < query.size(); ++i) {
    std::vector<eth::Hash> list;
    list.reserve(query[i].size());
    for (const auto& v : query[i]) {
      auto topic = eth::abi::EncodeTopic(indexed[i]->type, v);
      if (!topic.ok()) return base::Errorf("abi: topic {:?}: {}", indexed[i]->name, topic.err);
      list.push_back(topic.value());
    }
    topics.push_back(std::move(list));
  }
  return topics;
}

base::Result<eth::FilterQuery> BoundContract::LogQuery(std::string_view event,
                                                       const TopicQuery& query) const {
  auto ev = EventNamed(event);
  if (!ev.ok()) return ev.err;
  auto topics = Topics(*ev.value(), query);
  if (!topics.ok()) return topics.err;

  eth::FilterQuery q;
  q.addresses = {address_};
  q.topics = std::move(topics.value());
  return q;
}

base::Result<LogStream> BoundContract::FilterLogs(const FilterOptions& opts, std::string_view event,
                                                  const TopicQuery& query) const {
  auto q = LogQuery(event, query);
  if (!q.ok()) return q.err;
  // The start is sent in each query; without an end, toBlock stays absent.
  q.value().fromBlock = eth::BigInt(opts.Start);
  if (opts.End) q.value().toBlock = eth::BigInt(*opts.End);
  if (auto err = CheckContext(opts.Context)) return err;
  auto logs = filterer_->FilterLogs(q.value());
  if (!logs.ok()) return logs.err;

  return DeliverLogs(std::move(logs.value()));
}

base::Result<LogWatch> BoundContract::WatchLogs(const WatchOptions& opts, std::string_view event,
                                                const TopicQuery& query) const {
  auto q = LogQuery(event, query);
  if (!q.ok()) return q.err;
  if (opts.Start) q.value().fromBlock = eth::BigInt(*opts.Start);
  if (auto err = CheckContext(opts.Context)) return err;

  auto state = std::make_shared<WatchState>();
  // On the backend's thread: hands the log on without waiting, unless the
  // watch is gone.
  auto sink = [weak = std::weak_ptr<WatchState>(state)](const eth::Log& log) {
    if (auto s = weak.lock()) s->OnLog(log);
  };
  auto sub = filterer_->SubscribeFilterLogs(q.value(), std::move(sink));
  // On failure the state is released on return, and a sink still held by the backend then finds
  // its weak pointer empty.
  if (!sub.ok()) return sub.err;
  // The backend may deliver logs from its own thread before this line runs, so WatchState has to
  // take them before it knows its subscription.
  state->SetBackend(std::move(sub.value()));
  LogWatch watch;
  watch.sub = std::make_shared<LogWatchSubscription>(std::move(state));
  return watch;
}

base::Result<eth::abi::NamedValues> BoundContract::UnpackLog(std::string_view event,
                                                             const eth::Log& log) const {
  auto ev = EventNamed(event);
  if (!ev.ok()) return ev.err;
  return eth::abi::DecodeLog(*ev.value(), TopicOf(*ev.value()), log.topics, log.data);
}

std::shared_ptr<const BoundContract> NewBoundContract(
    const eth::Address& address, eth::abi::Abi abi, std::shared_ptr<IContractCaller> caller,
    std::shared_ptr<IContractTransactor> transactor, std::shared_ptr<IContractFilterer> filterer) {
  return std::make_shared<const BoundContract>(address, std::move(abi), std::move(caller),
                                               std::move(transactor), std::move(filterer));
}

std::shared_ptr<const BoundContract> NewBoundContract(const eth::Address& address,
                                                      eth::abi::Abi abi,
                                                      std::shared_ptr<IContractBackend> backend) {
  // The same object is passed for each role. IContractBackend does not include the pending role,
  // which the constructor's cast finds if the backend's class implements it too.
  return NewBoundContract(address, std::move(abi), backend, backend, backend);
}

}  // namespace bind
