#include "rpc/jsonrpc.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace rpc {
namespace json = boost::json;

namespace {

// The id of a response when it is a non-negative integer.
bool IdOf(const json::object& m, uint64_t* id) {
  const json::value* v = m.if_contains("id");
  if (!v) return false;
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

base::Error ErrorObjectText(const json::value& error) {
  if (const json::object* e = error.if_object()) {
    if (const json::value* msg = e->if_contains("message"); msg && msg->is_string()) {
      if (!msg->get_string().empty()) return base::Error(std::string(msg->get_string()));
    }
    if (const json::value* code = e->if_contains("code"); code && code->is_number()) {
      return base::Errorf("JSON-RPC error {}", json::serialize(*code));
    }
  }
  return base::Errorf("JSON-RPC error {}", json::serialize(error));
}

}  // namespace

std::string EncodeRequest(uint64_t id, std::string_view method, const json::array& params) {
  json::object req;
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = method;
  req["params"] = params;
  return json::serialize(req);
}

base::Result<json::value> ResponseOutcome(json::object& response) {
  if (const json::value* error = response.if_contains("error"); error && !error->is_null()) {
    return ErrorObjectText(*error);
  }
  if (json::value* result = response.if_contains("result")) return std::move(*result);
  return base::Error("no result in JSON-RPC response");
}

Message ClassifyMessage(json::value message) {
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

base::Result<json::value> HttpResponseOutcome(uint64_t id, std::string_view body) {
  auto parsed = ParseJson(body);
  if (parsed.err) return base::Errorf("invalid JSON-RPC response: {}", parsed.err);
  json::object* m = parsed.value().if_object();
  if (!m) return base::Error("invalid JSON-RPC response: not an object");
  if (const json::value* error = m->if_contains("error"); error && !error->is_null()) {
    return ErrorObjectText(*error);
  }
  uint64_t got = 0;
  if (!IdOf(*m, &got) || got != id) {
    return base::Errorf("invalid JSON-RPC response: id {} does not answer request {}",
                        m->contains("id") ? json::serialize(m->at("id")) : "absent", id);
  }
  return ResponseOutcome(*m);
}

base::Result<json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Error(ec.message());
  return v;
}

}  // namespace rpc
