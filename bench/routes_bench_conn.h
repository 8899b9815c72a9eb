#pragma once

// A kept-alive HTTP/1.1 client connection for the route benchmark (kept
// apart: the socket header's bind() clashes with the binding's namespace).

#include <string>

namespace bench {

// A kept-alive HTTP/1.1 connection to 127.0.0.1; reconnects when the server
// closed it.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The reply's body; empty on any failure.
  std::string Request(const std::string& method, const std::string& path, const std::string& body);

 private:
  bool Connect();
  void Close();
  bool SendAll(const std::string& s);
  bool Fill();
  bool ReadReply(std::string& body);

  int port_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace bench
