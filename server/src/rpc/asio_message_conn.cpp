/*
 * Runs a connection's io_context on a thread of its own and brings sends, reads and failures
 * together there. Start and Send post handlers to that thread, so the queue and failed_ need no
 * lock; closed_ and threadId_ are atomic because other threads use them too.
 */
#include "rpc/asio_message_conn.h"

#include <boost/asio/post.hpp>

namespace rpc {

AsioMessageConn::~AsioMessageConn() {
  if (thread_.joinable()) {
    // The last reference may be the thread's own.
    if (OnConnThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void AsioMessageConn::Start(Handlers handlers) {
  handlers_ = std::move(handlers);
  // Posted before the thread exists, so that run() finds work: with nothing to do it would return
  // at once and end the thread.
  boost::asio::post(ioc_, [this] { StartReading(); });
  thread_ = std::thread([self = shared_from_this()] {
    self->threadId_ = std::this_thread::get_id();
    self->ioc_.run();
  });
}

void AsioMessageConn::Send(std::string message) {
  if (closed_) return;
  boost::asio::post(ioc_, [this, m = std::move(message)]() mutable {
    if (failed_) return;
    queue_.push_back(std::move(m));
    // A size of 1 means no write was in progress; with 2 or more, OnWritten starts the next once
    // the front is done.
    if (queue_.size() == 1) WriteOne(queue_.front());
  });
}

void AsioMessageConn::Close() {
  if (closed_.exchange(true)) return;
  ioc_.stop();
  if (!thread_.joinable()) return;
  if (OnConnThread()) {
    thread_.detach();  // the thread ends once the running handler returns
  } else {
    thread_.join();
  }
}

bool AsioMessageConn::OnConnThread() const {
  return threadId_ == std::this_thread::get_id();
}

void AsioMessageConn::Deliver(boost::json::value message) {
  if (closed_ || failed_) return;
  handlers_.onMessage(std::move(message));
}

void AsioMessageConn::Fail(const base::Error& err) {
  if (failed_) return;
  failed_ = true;
  // The queue stays: a write in progress may still refer to its front.
  CloseTransport();
  if (!closed_) handlers_.onClosed(err);
}

void AsioMessageConn::OnWritten(const boost::system::error_code& ec) {
  if (failed_) return;
  if (ec) return Fail(base::Errorf("connection lost: write: {}", ec.message()));
  queue_.pop_front();
  if (!queue_.empty()) WriteOne(queue_.front());
}

}  // namespace rpc
