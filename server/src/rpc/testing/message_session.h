#pragma once

// What the fake server's ws and ipc sessions share: answering each message
// (with its delay and follow-up messages) through an ordered write queue.

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>

#include "rpc/testing/fake_server_impl.h"

namespace rpc::testing {

/// A session that answers whole messages. `Derived` provides
/// `void WriteOne(const std::string&)` which calls `OnWritten(ec)` when done,
/// and `Drop()`.
template <class Derived>
class MessageSession : public ServerConn, public std::enable_shared_from_this<Derived> {
 public:
  explicit MessageSession(FakeServer::Impl& impl) : impl_(impl) {}

  void Push(std::string message) override { Queue(std::move(message)); }

 protected:
  void OnMessage(const std::string& text) {
    boost::json::value id;
    Reply reply = impl_.Handle(text, "", &id);
    if (hung || reply.never) return;
    if (reply.close) return static_cast<Derived*>(this)->Drop();
    if (reply.delay.count() > 0) {
      auto timer = std::make_shared<boost::asio::steady_timer>(impl_.ioc, reply.delay);
      timer->async_wait([self = this->shared_from_this(), timer, reply = std::move(reply),
                         id](boost::system::error_code ec) {
        if (!ec) self->Answer(reply, id);
      });
      return;
    }
    Answer(reply, id);
  }

  void OnWritten(boost::system::error_code ec) {
    if (ec) return;
    queue_.pop_front();
    if (!queue_.empty()) static_cast<Derived*>(this)->WriteOne(queue_.front());
  }

  FakeServer::Impl& impl_;

 private:
  void Answer(const Reply& reply, const boost::json::value& id) {
    Queue(reply.Text(id));
    for (const auto& m : reply.then) Queue(m);
  }

  void Queue(std::string message) {
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) static_cast<Derived*>(this)->WriteOne(queue_.front());
  }

  std::deque<std::string> queue_;
};

}  // namespace rpc::testing
