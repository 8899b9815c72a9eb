#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rpc {

struct Options {
  /// The most a request may take, from the first byte sent to the last byte
  /// of the answer (for ws and ipc also the connection set-up at Dial). A hung
  /// node yields "request timed out" instead of hanging the caller.
  std::chrono::milliseconds requestTimeout{std::chrono::minutes(2)};
  /// The largest answer (HTTP body, WebSocket message or streamed JSON value)
  /// accepted. The largest answers the relay asks for are its hub log
  /// queries over the whole chain: one log of about 1 KiB per registration,
  /// renewed once a day, so 16 MiB hold some 16,000 logs, decades of a
  /// relay's life.
  std::size_t maxMessageBytes = std::size_t{16} << 20;
  /// The most memory the parsed form of one answer may take while it is
  /// read (parser stack and value together). A log answer takes about twice
  /// its text; an answer of tiny array elements up to 16 times, and is
  /// refused ("JSON-RPC answer needs more than N bytes of memory") rather
  /// than taking a gigabyte.
  std::size_t maxAnswerMemory = std::size_t{64} << 20;
  /// ws, ipc, stdio: told of the first answer on a connection that matches
  /// no waiting request (a late answer of a timed-out request, or a node's
  /// mistake); any more on that connection are dropped without a word. Such
  /// an answer never reaches another call. Runs on the connection's reader
  /// thread with the connection's lock held: it must not use the client.
  using StrayAnswerFn = std::function<void(const std::string&)>;
  StrayAnswerFn onStrayAnswer = nullptr;
};

/// A live notification stream ("eth_subscribe"). Dropping the last reference
/// unsubscribes.
class Subscription {
 public:
  virtual ~Subscription() = default;
  /// Ends the stream: once it returns, no notification callback starts. Sends
  /// "<ns>_unsubscribe" without waiting for the answer. Idempotent.
  virtual void Unsubscribe() = 0;
  /// Waits up to `timeout` for the stream to end. Returns the failure (the
  /// connection was lost, or the client was destroyed), or no error when the
  /// time passed or the stream was unsubscribed. A failure is returned only
  /// once the error callback, if any, has returned.
  virtual base::Error WaitError(std::chrono::milliseconds timeout) = 0;
  /// True once the stream has ended (failed or unsubscribed).
  virtual bool Ended() const = 0;
  /// The subscription id the node gave.
  virtual const std::string& Id() const = 0;
};

/// One request of a batch: a method and its parameters.
struct BatchRequest {
  std::string method;
  boost::json::array params;
};

/// A JSON-RPC 2.0 client of one node. Safe for concurrent use from many
/// threads; every request carries its own id (1, 2, 3, ... per client).
class Client {
 public:
  using NotificationFn = std::function<void(const boost::json::value&)>;
  using StreamErrorFn = std::function<void(const base::Error&)>;

  virtual ~Client() = default;

  /// Opens a client for the URL; the scheme picks the transport:
  ///   "http", "https"  one POST per request; nothing is sent here, so an
  ///                    unreachable node shows only at the first request.
  ///                    TLS verifies the peer against the system trust store.
  ///   "ws", "wss"      a WebSocket connection, opened here.
  ///   "stdio"          this process's standard input and output.
  ///   none             a path: a local IPC (Unix domain) socket, opened here.
  /// User information in an http(s) or ws(s) URL is sent as basic
  /// authorisation. A lost ws or ipc connection fails what is in flight and
  /// its subscriptions, and is dialled again by the next request; the end of
  /// stdio input is final. Destroying a ws, ipc or stdio client ends its
  /// subscriptions with "client closed" and waits for a callback in progress.
  static base::Result<std::shared_ptr<Client>> Dial(const std::string& url, Options options = {});

  /// Sends `method` with `params` and waits for the answer. A JSON-RPC error
  /// object becomes an error carrying its "message"; a present null result is
  /// a valid (null) value.
  virtual base::Result<boost::json::value> Call(std::string_view method,
                                                boost::json::array params) = 0;

  /// Sends independent requests together and returns one outcome per
  /// request, in the order given, each as Call would return it. Over HTTP
  /// they go as one JSON-RPC batch (one POST); a node that refuses batches
  /// (an error object for the whole batch, an answer that is no array, an
  /// HTTP 4xx other than 408 and 429) is asked with concurrent single calls
  /// instead, and, once those were answered, never asked with a batch again. A batch
  /// answer is bounded like a single one and must answer every request
  /// exactly once; any other answer fails every request of the batch. Over
  /// ws, ipc and stdio the requests share the connection and leave at once,
  /// each with its own id. Not one of them is sent twice.
  virtual std::vector<base::Result<boost::json::value>> CallBatch(
      std::vector<BatchRequest> requests);

  /// Calls "<ns>_subscribe" with `args` (e.g. ns "eth", args ["logs", {...}])
  /// and routes each "<ns>_subscription" notification to `onNotification`, in
  /// the order received. `onError`, when given, is called at most once, when
  /// the stream fails. Both run on the connection's reader thread: keep them
  /// short, and do not wait on this client from inside them (a Call from
  /// there fails at once). Over HTTP: "notifications not supported".
  virtual base::Result<std::shared_ptr<Subscription>> Subscribe(
      std::string_view ns, boost::json::array args, NotificationFn onNotification,
      StreamErrorFn onError = nullptr) = 0;
};

}  // namespace rpc
