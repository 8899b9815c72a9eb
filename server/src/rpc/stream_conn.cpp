/*
 * Carries JSON messages over local byte streams, either a Unix domain socket or a pair of
 * descriptors. DialIpc and OpenFdPair make the transport ready on the calling thread, so a failure
 * there comes back as their result. After that a shared base class runs a read loop that cuts the
 * bytes into JSON values and delivers each one, while the two transports supply only the raw read,
 * write and close. A failed read or parse ends the loop.
 */
#include "rpc/stream_conn.h"

#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "rpc/asio_message_conn.h"
#include "rpc/endpoint.h"
#include "rpc/json_stream.h"

namespace rpc {
namespace {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using IoHandler = std::function<void(boost::system::error_code, size_t)>;

// Reads JSON values streamed back to back and writes each message followed
// by a newline.
class JsonStreamConn : public AsioMessageConn {
 protected:
  explicit JsonStreamConn(const Options& options)
      : splitter_(options.maxMessageBytes, options.maxAnswerMemory) {}

  virtual void ReadSome(asio::mutable_buffer into, IoHandler done) = 0;
  // Has to send both buffers in full before done runs. This can take several steps, so a second
  // call before then could mix its bytes into the first message.
  virtual void WriteAll(std::array<asio::const_buffer, 2> data, IoHandler done) = 0;

 private:
  void StartReading() override {
    ReadSome(asio::buffer(chunk_), [this](boost::system::error_code ec, size_t n) {
      if (ec) return Fail(base::Errorf("connection lost: {}", ec.message()));
      auto err = splitter_.Feed(std::string_view(chunk_.data(), n),
                                [this](boost::json::value v) { Deliver(std::move(v)); });
      if (err) return Fail(err);
      if (!Failed()) StartReading();
    });
  }

  void WriteOne(const std::string& message) override {
    static const char kNewline = '\n';
    // The buffers only point at the bytes, so message must stay alive until OnWritten, and the
    // newline is static to outlast this call.
    WriteAll({asio::buffer(message), asio::buffer(&kNewline, 1)},
             [this](boost::system::error_code ec, size_t) { OnWritten(ec); });
  }

  JsonStreamSplitter splitter_;
  std::array<char, 64 * 1024> chunk_{};
};

class IpcConn final : public JsonStreamConn {
 public:
  explicit IpcConn(const Options& options) : JsonStreamConn(options), socket_(ioc_) {}

  // Connects on the calling thread, before Start.
  base::Error Open(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    // Asio's endpoint constructor throws on an overlong path, so it is refused here first. One
    // byte is kept for the terminating zero: with Linux's 108-byte sun_path, 107 bytes pass and
    // 108 do not.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
      return base::Errorf("dial unix {}: path longer than {} bytes", kIpcDisplay,
                          sizeof(sockaddr_un::sun_path) - 1);
    }
    boost::system::error_code ec;
    bool timedOut = false;
    asio::steady_timer timer(ioc_, deadline);
    // Closing the socket makes the pending connect finish with an error, which lets run() return.
    // timedOut is tested before ec below, so the caller sees a timeout and not that error.
    timer.async_wait([&](boost::system::error_code e) {
      if (e) return;
      timedOut = true;
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
    socket_.async_connect(local::endpoint(path), [&](boost::system::error_code e) {
      ec = e;
      // Without the cancel, run() would go on until the deadline even after a quick connect.
      timer.cancel();
    });
    ioc_.run();
    // run() leaves the context stopped once it is out of work; without this a later run() would
    // return at once.
    ioc_.restart();
    if (timedOut) return base::Errorf("dial unix {}: request timed out", kIpcDisplay);
    if (ec) return base::Errorf("dial unix {}: {}", kIpcDisplay, ec.message());
    return {};
  }

 private:
  void ReadSome(asio::mutable_buffer into, IoHandler done) override {
    socket_.async_read_some(into, std::move(done));
  }
  void WriteAll(std::array<asio::const_buffer, 2> data, IoHandler done) override {
    asio::async_write(socket_, data, std::move(done));
  }
  void CloseTransport() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  local::socket socket_;
};

class FdPairConn final : public JsonStreamConn {
 public:
  explicit FdPairConn(const Options& options) : JsonStreamConn(options), in_(ioc_), out_(ioc_) {}

  // Takes ownership of both descriptors, also on failure.
  base::Error Assign(int inFd, int outFd) {
    boost::system::error_code ec;
    in_.assign(inFd, ec);
    // in_ did not take the descriptor, so both are closed by hand. In the second failure below in_
    // already owns inFd, and its destructor closes it.
    if (ec) {
      ::close(inFd);
      ::close(outFd);
      return base::Errorf("stdio: {}", ec.message());
    }
    out_.assign(outFd, ec);
    if (ec) {
      ::close(outFd);
      return base::Errorf("stdio: {}", ec.message());
    }
    return {};
  }

 private:
  void ReadSome(asio::mutable_buffer into, IoHandler done) override {
    in_.async_read_some(into, std::move(done));
  }
  void WriteAll(std::array<asio::const_buffer, 2> data, IoHandler done) override {
    asio::async_write(out_, data, std::move(done));
  }
  void CloseTransport() override {
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
  }

  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
};

}  // namespace

base::Result<std::shared_ptr<IMessageConn>> DialIpc(const std::string& path,
                                                    const Options& options) {
  auto conn = std::make_shared<IpcConn>(options);
  if (auto err = conn->Open(path, std::chrono::steady_clock::now() + options.requestTimeout)) {
    return err;
  }
  return std::shared_ptr<IMessageConn>(std::move(conn));
}

base::Result<std::shared_ptr<IMessageConn>> OpenFdPair(int inFd, int outFd,
                                                       const Options& options) {
  // A duplicate shares its open file with the original, which is why non-blocking mode shows on
  // both.
  int in = ::dup(inFd);
  if (in < 0) return base::Errorf("stdio: dup of descriptor {}: {}", inFd, std::strerror(errno));
  int out = ::dup(outFd);
  if (out < 0) {
    // close() may overwrite errno, so it is saved for the message.
    int e = errno;
    ::close(in);
    return base::Errorf("stdio: dup of descriptor {}: {}", outFd, std::strerror(e));
  }
  auto conn = std::make_shared<FdPairConn>(options);
  if (auto err = conn->Assign(in, out)) return err;
  return std::shared_ptr<IMessageConn>(std::move(conn));
}

}  // namespace rpc
