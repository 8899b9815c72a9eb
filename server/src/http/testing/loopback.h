#pragma once

// Raw TCP client sockets to 127.0.0.1 for tests and benchmarks that must see
// (or send) exactly the bytes on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace http::httptest {

/// A connection to 127.0.0.1:port whose reads give up after
/// `receiveTimeoutSeconds` without a byte (0: they wait for ever); -1 when
/// the connect failed.
inline int ConnectLoopback(int port, int receiveTimeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveTimeoutSeconds > 0) {
    timeval tv{receiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends all of `data`; false when the connection failed first.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Everything until the peer closes (or a read times out).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

/// Sends `request` on a new connection and reads until the server closes it
/// (or `receiveTimeoutSeconds` pass without a byte); "" when the connect
/// failed.
inline std::string Exchange(int port, std::string_view request, int receiveTimeoutSeconds) {
  const int fd = ConnectLoopback(port, receiveTimeoutSeconds);
  if (fd < 0) return "";
  (void)SendAll(fd, request);  // a refused request still reads what came back
  std::string reply = ReadToEnd(fd);
  ::close(fd);
  return reply;
}

}  // namespace http::httptest
