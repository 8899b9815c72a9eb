/*
 * Turns block numbers, call messages and log queries into JSON values for node requests. Both
 * filter builders share the address and topic helpers and send their bounds through BlockParam,
 * but treat absent bounds differently. A negative block or amount comes back as an error in place
 * of the object, so a half-filled one never leaves a builder. Boost.JSON objects keep insertion
 * order, so moving an assignment changes the key order on the wire.
 */
#include "librelay/narv_ethclient/request_params.h"

#include <boost/json/array.hpp>

#include "eth/hex.h"

namespace ethclient {
namespace json = boost::json;

base::Result<std::string> BlockParam(const std::optional<eth::BigInt>& block) {
  if (!block) return std::string("latest");
  if (*block < 0) return base::Errorf("invalid block number {}", eth::ToDecimal(*block));
  return eth::ToQuantity(*block);
}

namespace {

base::Error CheckAmount(const char* name, const eth::BigInt& v) {
  if (v < 0) return base::Errorf("invalid {} {}: negative", name, eth::ToDecimal(v));
  return {};
}

json::array AddressList(const std::vector<eth::Address>& addresses) {
  json::array out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(a.Hex());
  return out;
}

json::array TopicLists(const std::vector<std::vector<eth::Hash>>& topics) {
  json::array out;
  out.reserve(topics.size());
  for (const auto& position : topics) {
    // Null matches any topic and keeps later positions at their index: {{}, {h}} becomes [null,
    // [h]].
    if (position.empty()) {
      out.emplace_back(nullptr);
      continue;
    }
    json::array alternatives;
    alternatives.reserve(position.size());
    for (const auto& t : position) alternatives.emplace_back(t.Hex());
    out.emplace_back(std::move(alternatives));
  }
  return out;
}

}  // namespace

base::Result<json::object> CallObject(const eth::CallMsg& msg) {
  json::object out;
  out["from"] = msg.from.Hex();
  if (msg.to) {
    out["to"] = msg.to->Hex();
  } else {
    out["to"] = nullptr;
  }
  if (!msg.data.empty()) out["data"] = eth::Hex(msg.data);
  if (msg.value) {
    // The sign is checked before ToQuantity sees the amount: -5 gives "invalid value -5:
    // negative".
    if (auto err = CheckAmount("value", *msg.value)) return err;
    out["value"] = eth::ToQuantity(*msg.value);
  }
  if (msg.gas != 0) out["gas"] = eth::ToQuantity(msg.gas);
  if (msg.gasPrice) {
    if (auto err = CheckAmount("gas price", *msg.gasPrice)) return err;
    out["gasPrice"] = eth::ToQuantity(*msg.gasPrice);
  }
  return out;
}

base::Result<json::object> FilterObject(const eth::FilterQuery& query) {
  // Without the explicit 0, BlockParam would turn an absent start into "latest". Both bounds are
  // converted before the object is built, so a bad one returns early.
  auto from = BlockParam(query.fromBlock ? query.fromBlock : eth::BigInt(0));
  if (!from.ok()) return from.err;
  auto to = BlockParam(query.toBlock);
  if (!to.ok()) return to.err;
  json::object out;
  out["address"] = AddressList(query.addresses);
  out["topics"] = TopicLists(query.topics);
  out["fromBlock"] = from.value();
  out["toBlock"] = to.value();
  return out;
}

base::Result<json::object> SubscribeFilterObject(const eth::FilterQuery& query) {
  json::object out;
  out["address"] = AddressList(query.addresses);
  out["topics"] = TopicLists(query.topics);
  if (query.fromBlock) {
    auto from = BlockParam(query.fromBlock);
    if (!from.ok()) return from.err;
    out["fromBlock"] = from.value();
  }
  if (query.toBlock) {
    auto to = BlockParam(query.toBlock);
    if (!to.ok()) return to.err;
    out["toBlock"] = to.value();
  }
  return out;
}

}  // namespace ethclient
