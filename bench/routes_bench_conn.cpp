#include "bench/routes_bench_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

std::string Conn::Request(const std::string& method, const std::string& path,
                          const std::string& body) {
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
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  buf_.clear();
  return true;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::SendAll(const std::string& s) {
  for (size_t sent = 0; sent < s.size();) {
    ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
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
  while (buf_.size() < end + 4 + length) {
    if (!Fill()) return false;
  }
  body = buf_.substr(end + 4, length);
  buf_.erase(0, end + 4 + length);
  return true;
}

}  // namespace bench
