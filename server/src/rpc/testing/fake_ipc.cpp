// The fake server's IPC transport: a Unix socket carrying JSON values back
// to back, without separators.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "rpc/json_stream.h"
#include "rpc/testing/message_session.h"

namespace rpc::testing {
namespace {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

class IpcSession : public MessageSession<IpcSession> {
 public:
  IpcSession(FakeServer::Impl& impl, local::socket socket)
      : MessageSession(impl), socket_(std::move(socket)) {}

  void Start() { Read(); }

  // The buffer does not copy the bytes, so the string has to live until OnWritten.
  void WriteOne(const std::string& message) {
    asio::async_write(
        socket_, asio::buffer(message),
        [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void Drop() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  void Read() {
    socket_.async_read_some(
        asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
          if (ec) return;
          // One chunk may complete several values or none. Each is serialized again, so OnMessage
          // gets compact text and not the bytes as sent: { "id": 1 } becomes {"id":1}.
          auto err = self->splitter_.Feed(
              std::string_view(self->chunk_.data(), n),
              [&](boost::json::value v) { self->OnMessage(boost::json::serialize(v)); });
          if (err) return self->Drop();
          // If a message led to Drop, this read fails on the closed socket and its handler
          // returns, which ends the loop.
          self->Read();
        });
  }

  local::socket socket_;
  std::array<char, 16384> chunk_{};
  JsonStreamSplitter splitter_{size_t{256} << 20};
};

// The handler owns the acceptor and starts the next accept; after an error it does not, and the
// acceptor is released.
void Accept(FakeServer::Impl& impl, std::shared_ptr<local::acceptor> acceptor) {
  acceptor->async_accept([&impl, acceptor](boost::system::error_code ec, local::socket socket) {
    if (ec) return;
    auto s = std::make_shared<IpcSession>(impl, std::move(socket));
    impl.Track(s);
    s->Start();
    Accept(impl, acceptor);
  });
}

}  // namespace

void StartIpc(FakeServer::Impl& impl) {
  // Binding creates the socket file, so socketPath must be set and its directory must exist by
  // now.
  auto acceptor = std::make_shared<local::acceptor>(impl.ioc, local::endpoint(impl.socketPath));
  Accept(impl, std::move(acceptor));
}

}  // namespace rpc::testing
