#pragma once

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rpc/client.h"

namespace rpc {

/// The deepest nesting of arrays and objects a node answer may have. The
/// parser recurses once per level, so this bounds the stack an answer takes.
/// Real answers nest far less: a receipt's log topics sit five levels down,
/// a block's access-list keys seven.
inline constexpr std::size_t kMaxAnswerDepth = 64;

/// The text of a JSON-RPC 2.0 request:
/// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>}.
std::string EncodeRequest(uint64_t id, std::string_view method, const boost::json::array& params);

/// The text of a JSON-RPC 2.0 batch: the requests in order, with the ids
/// firstId, firstId + 1, ...
std::string EncodeBatch(uint64_t firstId, const std::vector<BatchRequest>& requests);

/// How an answer to a batch turned out.
enum class BatchVerdict {
  kAnswered,  // an array answering every request once (outcomes may be errors)
  kRefused,   // no array: the node takes no batches (an error for the whole batch)
  kInvalid,   // an array that does not answer the batch: every request fails
};

/// What a parsed answer to the batch of `count` requests with the ids
/// firstId, firstId + 1, ... means: one outcome per request, in request
/// order, matched by id; none when refused.
std::vector<base::Result<boost::json::value>> BatchOutcome(uint64_t firstId, std::size_t count,
                                                           boost::json::value answer,
                                                           BatchVerdict* verdict);

/// What a response object means: its "error" (when present and not null)
/// as an error carrying the error's "message"; else its "result", which may
/// be null; else "no result in JSON-RPC response".
base::Result<boost::json::value> ResponseOutcome(boost::json::object& response);

/// One message read from a streaming connection (ws, ipc, stdio).
struct Message {
  enum class Kind {
    kResponse,      // an answer: id and outcome
    kNotification,  // "<ns>_subscription": method, subscription and result
    kOther,         // anything else (a request from the node, an unroutable answer)
  };
  Kind kind = Kind::kOther;
  uint64_t id = 0;
  base::Result<boost::json::value> outcome;
  std::string method;
  std::string subscription;
  boost::json::value result;
};

/// Sorts a parsed message. A response needs a non-negative integer "id" and
/// no "method".
Message ClassifyMessage(boost::json::value message);

/// The single answer to request `id` over HTTP. The answer must carry our
/// id; an error object may also carry a null (or no) id, the form of a node
/// that could not read the request. `*ours` is set false when the body is no
/// answer to this request (not JSON-RPC, or another id): the connection it
/// came on is then out of step and must not carry another request.
base::Result<boost::json::value> HttpResponseOutcome(uint64_t id, std::string_view body,
                                                     std::size_t maxMemory, bool* ours);

/// Parses one JSON text, reporting a syntax error (or a nesting deeper than
/// kMaxAnswerDepth) as an error value, and
/// refusing a text whose parsed form would hold more than `maxMemory` bytes
/// ("JSON-RPC answer needs more than N bytes of memory"). `peak`, when
/// given, is raised to the most bytes the parse held at once.
base::Result<boost::json::value> ParseJson(
    std::string_view text, std::size_t maxMemory,
    std::shared_ptr<std::atomic<std::size_t>> peak = nullptr);

/// The error text of an answer that would take more than `maxMemory` bytes.
base::Error AnswerTooLarge(std::size_t maxMemory);

}  // namespace rpc
