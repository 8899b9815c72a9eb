/*
 * Sends one request at a time over a kept socket and reads each reply by its Content-Length.
 * Request connects when no descriptor is open, then sends and reads; a failure in either step
 * closes the socket. Bytes received past one reply stay in buf_ for the next, so Connect empties
 * it for a new socket.
 */
#include "bench/routes_bench_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "http/testing/loopback.h"

namespace bench {

std::string Conn::Request(const std::string& method, const std::string& path,
                          const std::string& body) {
  // A kept connection may have been closed since the last reply, which shows only on use, so one
  // retry follows on a fresh socket.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !Connect()) return "";
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string reply;
    if (SendAll(req) && ReadReply(reply)) return reply;
    Close();
  }
  return "";
}

bool Conn::Connect() {
  fd_ = http::httptest::ConnectLoopback(port_, 60);
  if (fd_ < 0) return false;
  buf_.clear();
  return true;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::SendAll(const std::string& s) {
  return http::httptest::SendAll(fd_, s);
}

bool Conn::Fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Conn::ReadReply(std::string& body) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return false;
  }
  std::string head = buf_.substr(0, end);
  size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    if (size_t p = head.find(name); p != std::string::npos) {
      length = std::stoul(head.substr(p + std::strlen(name)));
    }
  }
  // The 4 is the blank line's length: with end 100 and length 20, 124 bytes are needed.
  while (buf_.size() < end + 4 + length) {
    if (!Fill()) return false;
  }
  body = buf_.substr(end + 4, length);
  buf_.erase(0, end + 4 + length);
  return true;
}

}  // namespace bench
