#pragma once

// The thread, write queue and shutdown of a message connection over Asio,
// shared by the ws and ipc/stdio transports. Included only by their .cpp
// files.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <thread>

#include "rpc/message_conn.h"

namespace rpc {

/// Runs an io_context on a thread of its own, which holds a reference to the
/// connection while it runs. Handlers of the derived class capture `this`.
class AsioMessageConn : public IMessageConn, public std::enable_shared_from_this<AsioMessageConn> {
 public:
  ~AsioMessageConn() override;

  void Start(Handlers handlers) override;
  void Send(std::string message) override;
  void Close() override;
  bool OnConnThread() const override;

 protected:
  AsioMessageConn() = default;

  /// Starts the read loop, which calls Deliver for each message and Fail
  /// when reading fails (connection thread).
  virtual void StartReading() = 0;
  /// Writes one message and then calls OnWritten (connection thread).
  virtual void WriteOne(const std::string& message) = 0;
  /// Closes the sockets, cancelling what is pending (connection thread).
  virtual void CloseTransport() = 0;

  void Deliver(boost::json::value message);
  void Fail(const base::Error& err);
  void OnWritten(const boost::system::error_code& ec);
  bool Failed() const { return failed_; }

  boost::asio::io_context ioc_{1};

 private:
  Handlers handlers_;
  std::deque<std::string> queue_;  // connection thread only; the front is being written
  bool failed_ = false;            // connection thread only
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> threadId_{};
  std::thread thread_;
};

}  // namespace rpc
