#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace rpc {

/// A connection that carries whole JSON messages both ways, read and written
/// on a thread of its own (ws, ipc, stdio).
class IMessageConn {
 public:
  struct Handlers {
    std::function<void(boost::json::value)> onMessage;
    /// Called once, when the connection fails or the peer closes it.
    std::function<void(const base::Error&)> onClosed;
  };

  virtual ~IMessageConn() = default;
  /// Starts reading; the handlers run on the connection's thread. Called once.
  virtual void Start(Handlers handlers) = 0;
  /// Queues one message; messages leave in the order queued. Never waits for
  /// the peer. Messages queued after the connection failed are dropped.
  virtual void Send(std::string message) = 0;
  /// Closes the connection. Once it returns (on another thread than the
  /// connection's), no handler runs any more. Idempotent.
  virtual void Close() = 0;
  /// True on the connection's thread.
  virtual bool OnConnThread() const = 0;
};

/// Opens a connection; the stream client calls it again after a loss.
using MessageConnDialer = std::function<base::Result<std::shared_ptr<IMessageConn>>()>;

}  // namespace rpc
