/*
 * Builds JSON-RPC request text and turns the node's answers into results or errors.
 * HttpResponseOutcome parses its body with ParseJson, which caps memory and nesting, and then
 * checks the id; BatchOutcome and ClassifyMessage take values that are already parsed. All three
 * hand a response object they accept to ResponseOutcome, which picks the error or moves the result
 * out.
 */
#include "rpc/jsonrpc.h"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "rpc/json_budget.h"
#include "rpc/node_text.h"

namespace rpc {
namespace json = boost::json;

namespace {

// The id of a response when it is a non-negative integer.
bool IdOf(const json::object& m, uint64_t* id) {
  const json::value* v = m.if_contains("id");
  if (!v) return false;
  // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds are looked at. 1.0 and "1" do not count as ids, and `*id` is left alone when false
  // is returned.
  if (v->is_uint64()) {
    *id = v->get_uint64();
    return true;
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    *id = static_cast<uint64_t>(v->get_int64());
    return true;
  }
  return false;
}

// The node's words reach our logs: escaped to one line and cut. The error
// is the node's own answer, so callers know the request was received.
base::Error ErrorObjectText(const json::value& error) {
  if (const json::object* e = error.if_object()) {
    if (const json::value* msg = e->if_contains("message"); msg && msg->is_string()) {
      // An empty message falls through to the code: {"code":-32000,"message":""} gives "JSON-RPC
      // error -32000". An error with neither, such as a plain string, is quoted whole.
      if (!msg->get_string().empty()) return base::Error::Answered(NodeText(msg->get_string()));
    }
    if (const json::value* code = e->if_contains("code"); code && code->is_number()) {
      return base::Error::Answered(fmt::format("JSON-RPC error {}", json::serialize(*code)));
    }
  }
  return base::Error::Answered(fmt::format("JSON-RPC error {}", NodeText(json::serialize(error))));
}

// A request's text at the end of `out`. The params are serialized where
// they are, not copied into an object first: call data and raw transactions
// run to kilobytes.
void AppendRequest(std::string& out, uint64_t id, std::string_view method,
                   const json::array& params) {
  const std::string quotedMethod = json::serialize(json::string_view(method));
  const std::string paramsText = json::serialize(params);
  // The fixed text is 43 bytes and a uint64 has at most 20 digits, so 64 covers them with one byte
  // left for a batch's comma or bracket.
  out.reserve(out.size() + 64 + quotedMethod.size() + paramsText.size());
  out += R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"method":)";
  out += quotedMethod;
  out += R"(,"params":)";
  out += paramsText;
  out += '}';
}

}  // namespace

std::string EncodeRequest(uint64_t id, std::string_view method, const json::array& params) {
  std::string text;
  AppendRequest(text, id, method, params);
  return text;
}

// With firstId 7, three requests carry the ids 7, 8 and 9, the run BatchOutcome expects back; no
// requests give "[]".
std::string EncodeBatch(uint64_t firstId, const std::vector<BatchRequest>& requests) {
  std::string text = "[";
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) text += ',';
    AppendRequest(text, firstId + i, requests[i].method, requests[i].params);
  }
  text += ']';
  return text;
}

std::vector<base::Result<json::value>> BatchOutcome(uint64_t firstId, std::size_t count,
                                                    json::value answer, BatchVerdict* verdict) {
  *verdict = BatchVerdict::kInvalid;
  std::vector<base::Result<json::value>> outcomes;
  json::array* all = answer.if_array();
  if (!all) {
    *verdict = BatchVerdict::kRefused;
    return outcomes;
  }
  // Also overwrites outcomes already filled in, so that no request succeeds out of a batch found
  // invalid halfway.
  auto failAll = [&](const base::Error& err) {
    outcomes.assign(count, err);
    return outcomes;
  };
  if (all->size() != count) {
    return failAll(base::Errorf("invalid JSON-RPC batch response: {} answers to {} requests",
                                all->size(), count));
  }
  outcomes.resize(count);
  std::vector<bool> seen(count, false);
  for (json::value& element : *all) {
    json::object* m = element.if_object();
    uint64_t id = 0;
    // The lower bound is tested first because the unsigned difference would wrap. With firstId 10
    // and count 3, ids 10 to 12 map to slots 0 to 2, while 13 gives 3 and is refused.
    if (!m || !IdOf(*m, &id) || id < firstId || id - firstId >= count) {
      return failAll(
          base::Errorf("invalid JSON-RPC batch response: an answer to no request of the batch: {}",
                       NodeText(json::serialize(element), 64)));
    }
    const size_t at = id - firstId;
    if (seen[at]) {
      return failAll(base::Errorf("invalid JSON-RPC batch response: id {} answered twice", id));
    }
    // As the sizes match and no slot is filled twice, reaching the end of the loop means every
    // request has its answer; no search for gaps is needed.
    seen[at] = true;
    outcomes[at] = ResponseOutcome(*m);
  }
  *verdict = BatchVerdict::kAnswered;
  return outcomes;
}

base::Result<json::value> ResponseOutcome(json::object& response) {
  if (const json::value* error = response.if_contains("error"); error && !error->is_null()) {
    return ErrorObjectText(*error);
  }
  // Moved, not copied: the caller's object no longer holds the result afterwards.
  if (json::value* result = response.if_contains("result")) return std::move(*result);
  return base::Error("no result in JSON-RPC response");
}

Message ClassifyMessage(json::value message) {
  // Starts as kOther, and the kind changes only after the checks for it have passed, so each early
  // return below reports kOther.
  Message out;
  json::object* m = message.if_object();
  if (!m) return out;
  const json::value* method = m->if_contains("method");
  if (!method) {
    if (IdOf(*m, &out.id)) {
      out.kind = Message::Kind::kResponse;
      out.outcome = ResponseOutcome(*m);
    }
    return out;
  }
  // A notification has a method and no id (or a null one).
  if (const json::value* id = m->if_contains("id"); id && !id->is_null()) return out;
  if (!method->is_string()) return out;
  std::string_view name = method->get_string();
  constexpr std::string_view kSuffix = "_subscription";
  // Something must stand before the suffix: "eth_subscription" passes, a bare "_subscription" does
  // not.
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return out;
  json::object* params = m->contains("params") ? m->at("params").if_object() : nullptr;
  if (!params) return out;
  const json::value* sub = params->if_contains("subscription");
  json::value* result = params->if_contains("result");
  if (!sub || !sub->is_string() || !result) return out;
  out.kind = Message::Kind::kNotification;
  out.method = std::string(name);
  out.subscription = std::string(sub->get_string());
  out.result = std::move(*result);
  return out;
}

base::Result<json::value> HttpResponseOutcome(uint64_t id, std::string_view body,
                                              std::size_t maxMemory, bool* ours) {
  *ours = false;
  auto parsed = ParseJson(body, maxMemory);
  if (parsed.err) return base::Errorf("invalid JSON-RPC response: {}", parsed.err);
  json::object* m = parsed.value().if_object();
  if (!m) return base::Error("invalid JSON-RPC response: not an object");
  uint64_t got = 0;
  bool matches = IdOf(*m, &got) && got == id;
  const json::value* error = m->if_contains("error");
  bool isError = error && !error->is_null();
  const json::value* idValue = m->if_contains("id");
  // For request 7, an error with a null or absent id is accepted, but an error with id 8 is
  // refused, and so is a result without an id.
  if (!matches && !(isError && (!idValue || idValue->is_null()))) {
    return base::Errorf("invalid JSON-RPC response: id {} does not answer request {}",
                        idValue ? NodeText(json::serialize(*idValue), 64) : "absent", id);
  }
  *ours = true;
  return ResponseOutcome(*m);
}

// Shared by ParseJson and JsonStreamSplitter::Feed, so that both report an exhausted budget in the
// same words.
base::Error AnswerTooLarge(std::size_t maxMemory) {
  return base::Errorf("JSON-RPC answer needs more than {} bytes of memory", maxMemory);
}

base::Result<json::value> ParseJson(std::string_view text, std::size_t maxMemory,
                                    std::shared_ptr<std::atomic<std::size_t>> peak) {
  try {
    json::storage_ptr budget = NewAnswerBudget(maxMemory, std::move(peak));
    // The parser's working stack draws on the same budget as the value.
    json::parse_options options;
    options.max_depth = kMaxAnswerDepth;
    json::parser p(budget, options);
    p.reset(budget);
    boost::system::error_code ec;
    // Expects one complete text: a value cut short, or anything but white space after it, is an
    // error here, unlike in JsonStreamSplitter.
    p.write(text.data(), text.size(), ec);
    if (ec) return base::Error(ec.message());
    return p.release();
  } catch (const AnswerBudgetExceeded&) {
    return AnswerTooLarge(maxMemory);
  } catch (const std::bad_alloc&) {
    return AnswerTooLarge(maxMemory);
  }
}

}  // namespace rpc
