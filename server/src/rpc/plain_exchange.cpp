#include "rpc/plain_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace rpc::net {
namespace {
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

error_code SystemError(int e) {
  return {e, boost::system::system_category()};
}

// Waits until `fd` is ready for `events` (or has an error or hang-up, which
// the next call on it reports), or the deadline passes.
error_code Await(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return beast::error::timeout;
    // Rounded up: a wait rounded down to 0 ms would spin until the deadline.
    int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return SystemError(errno);
  }
}

}  // namespace

error_code SendAll(int fd, std::string_view head, std::string_view body, Deadline deadline) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()},
                           iovec{const_cast<char*>(body.data()), body.size()}};
  size_t first = 0;
  auto skipSent = [&](size_t sent) {
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  };
  skipSent(0);
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
      if (auto ec = Await(fd, POLLOUT, deadline)) return ec;
      continue;
    }
    skipSent(static_cast<size_t>(n));
    if (first < iov.size() && Clock::now() >= deadline) return beast::error::timeout;
  }
  return {};
}

error_code ReadResponse(int fd, beast::flat_buffer& buffer, ResponseParser& parser,
                        Deadline deadline) {
  // Right after a request its answer has not come yet: wait first rather
  // than ask the socket for bytes it cannot have.
  bool wait = buffer.size() == 0;
  error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return ec;
      }
      if (parser.is_done()) return {};
      if (used > 0 && buffer.size() > 0) continue;
    }
    // Checked before every read, not only when the socket would block: a
    // peer that sends a byte at a time is cut at the deadline all the same.
    if (Clock::now() >= deadline) return beast::error::timeout;
    if (wait) {
      if (auto e = Await(fd, POLLIN, deadline)) return e;
    }
    size_t room = std::min(std::max<size_t>(512, buffer.capacity() - buffer.size()),
                           std::min(kReadChunk, buffer.max_size() - buffer.size()));
    if (room == 0) return http::error::buffer_overflow;
    auto space = buffer.prepare(room);
    ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR) {
        wait = false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      return SystemError(errno);
    }
    if (n == 0) {
      if (!parser.got_some()) return http::error::end_of_stream;
      // An answer framed by the end of the connection ends here; any other
      // is cut short ("partial message").
      parser.put_eof(ec);
      return ec;
    }
    buffer.commit(static_cast<size_t>(n));
    // A short read most likely emptied the socket: the next read waits first.
    wait = static_cast<size_t>(n) < space.size();
  }
}

}  // namespace rpc::net
