#pragma once

// Test helpers for the HTTP server: a raw client connection that reads
// replies byte for byte, request builders, and a server serving on a thread
// of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.h"
#include "http/testing/loopback.h"

namespace http::httptest {

/// A reply as read off the wire.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

/// A raw client connection to 127.0.0.1, so the tests see exactly the bytes
/// the server sends.
class Conn {
 public:
  explicit Conn(const std::string& port, int receiveTimeoutSeconds = 10) {
    fd_ = ConnectLoopback(std::stoi(port), receiveTimeoutSeconds);
    connected_ = fd_ >= 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  /// Sends all of it; false when the connection failed first.
  bool Send(std::string_view data) { return SendAll(fd_, data); }

  /// One reply; none when the server closed (or the read timed out) first.
  /// A reply to HEAD carries no body whatever its Content-Length says.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply reply;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    reply.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next + 2;
    }
    if (head || reply.status < 200) return reply;
    size_t length =
        reply.Header("Content-Length") == "<none>" ? 0 : std::stoul(reply.Header("Content-Length"));
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return reply;
  }

  /// True when the server has closed its side: no further bytes, and the
  /// end (or a reset) came before the receive time-out ran out.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n > 0) buf_.push_back(byte);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

inline std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

/// A server on a system-chosen port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler handler, size_t maxBody = size_t{1} << 20)
      : Running([&] {
          ServerOptions opts;
          opts.handler = std::move(handler);
          opts.maxBodyBytes = maxBody;
          return opts;
        }()) {}
  explicit Running(ServerOptions opts) {
    opts.addr = ":";
    server_ = std::make_unique<Server>(std::move(opts));
    auto err = server_->Listen();
    EXPECT_FALSE(err) << err.Message();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Running() {
    server_->Close();
    if (served_.valid()) served_.wait();
  }

  Server& server() { return *server_; }
  std::string Port() const { return server_->Port(); }
  base::Error WaitServe() { return served_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<base::Error> served_;
};

}  // namespace http::httptest
