#pragma once

// Small helpers the client tests share. Header only: included by test
// sources, which link GoogleTest.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "rpc/client.h"

namespace rpc::testing {

/// Dials `url`, failing the test (and returning null) when that fails.
inline std::shared_ptr<Client> MustDial(const std::string& url, Options options = {}) {
  auto c = Client::Dial(url, options);
  EXPECT_FALSE(c.err) << url << ": " << c.err.Message();
  return c.value();
}

/// A port that refuses connections: bound, so nobody else takes it, but not
/// listening.
class RefusingPort {
 public:
  RefusingPort() : socket_(ioc_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  uint16_t Port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace rpc::testing
