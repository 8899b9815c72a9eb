#pragma once

// A connected TCP socket whose blocking reads and writes all end at one
// deadline, however the peer paces its bytes: a client sending one byte a
// second still runs out of time, where a per-call time-out would be renewed
// by every byte. It meets Beast's synchronous stream requirements, so the
// HTTP reader and writer run over it unchanged. Only the server's own
// translation unit includes this (it pulls in Asio).
//
// The socket stays blocking, with a short receive and send time-out (the
// tick) set once: a read or write costs one system call as on a plain
// socket, and a blocked one wakes at least once a tick to look at the
// deadline. A shutdown of the socket from another thread wakes it at once.

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

namespace http::internal {

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineSocket(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds tick)
      : fd_(socket.native_handle()) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tick).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void SetDeadlineAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  Clock::time_point Deadline() const { return deadline_; }

  /// The next read waits for a new request until `idleDeadline` with the
  /// flag set; its first byte clears the flag and moves the deadline to
  /// `requestDeadline`, or, when that is max(), to `requestTime` from then.
  void WaitIdle(std::atomic<bool>* flag, Clock::time_point idleDeadline,
                Clock::time_point requestDeadline, std::chrono::milliseconds requestTime) {
    idleFlag_ = flag;
    deadline_ = idleDeadline;
    requestDeadline_ = requestDeadline;
    requestTime_ = requestTime;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    const size_t count = Fill(iov, buffers);
    if (count == 0) {
      ec.clear();
      return 0;
    }
    for (;;) {
      const ssize_t n = count == 1 ? ::recv(fd_, iov[0].iov_base, iov[0].iov_len, 0)
                                   : ::readv(fd_, iov, static_cast<int>(count));
      if (n > 0) {
        ec.clear();
        if (idleFlag_) EndIdle();
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (!Retry(ec)) return 0;
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = Fill(iov, buffers);
    if (msg.msg_iovlen == 0) {
      ec.clear();
      return 0;
    }
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        ec.clear();
        return static_cast<size_t>(n);
      }
      if (!Retry(ec)) return 0;
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr size_t kMaxIov = 16;

  template <class Buffers>
  static size_t Fill(iovec (&iov)[kMaxIov], const Buffers& buffers) {
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    return count;
  }

  void EndIdle() {
    idleFlag_->store(false);
    idleFlag_ = nullptr;
    deadline_ = requestDeadline_ != Clock::time_point::max() ? requestDeadline_
                                                             : Clock::now() + requestTime_;
  }

  // After a failed call: true to call again (interrupted, or a tick passed
  // with time left); false with the error otherwise.
  bool Retry(boost::system::error_code& ec) {
    const int err = errno;
    if (err == EINTR) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (Clock::now() < deadline_) return true;
      ec = boost::asio::error::timed_out;
      return false;
    }
    ec.assign(err, boost::system::system_category());
    return false;
  }

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::atomic<bool>* idleFlag_ = nullptr;
  Clock::time_point requestDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds requestTime_{0};
};

}  // namespace http::internal
