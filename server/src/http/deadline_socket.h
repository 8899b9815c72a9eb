#pragma once

// A connected TCP socket whose blocking reads and writes all end at one
// deadline, however the peer paces its bytes: a client sending one byte a
// second still runs out of time, where a per-call time-out would be renewed
// by every byte. It meets Beast's synchronous stream requirements, so the
// HTTP reader and writer run over it unchanged. Only the server's own
// translation unit includes this (it pulls in Asio).

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>

namespace http::internal {

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;

  /// Puts the socket into non-blocking mode; the waits happen in poll.
  explicit DeadlineSocket(boost::asio::ip::tcp::socket& socket) : socket_(socket) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void SetDeadlineAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

  /// Waits until bytes (or the peer's close) can be read, or the deadline.
  bool WaitReadable(boost::system::error_code& ec) { return Wait(POLLIN, ec); }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = socket_.read_some(buffers, ec);
      if (!WouldBlock(ec)) return n;
      if (!Wait(POLLIN, ec)) return 0;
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
    for (;;) {
      size_t n = socket_.write_some(buffers, ec);
      if (!WouldBlock(ec)) return n;
      if (!Wait(POLLOUT, ec)) return 0;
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
  static bool WouldBlock(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
  }

  // True once the socket is ready (or has an error or hang-up to report);
  // false with timed_out once the deadline has passed.
  bool Wait(short events, boost::system::error_code& ec) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      pollfd p{socket_.native_handle(), events, 0};
      const int r = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (r > 0) {
        ec.clear();
        return true;
      }
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  boost::asio::ip::tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace http::internal
