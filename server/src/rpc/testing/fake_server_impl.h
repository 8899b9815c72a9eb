#pragma once

// The fake server's insides, shared by its transport files.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/testing/fake_server.h"

namespace rpc::testing {

/// An open connection that the server can push to and drop (io thread only).
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  virtual void Push(std::string message) = 0;
  virtual void Drop() = 0;
  /// From now on, requests on this connection are read and never answered.
  void Hang() { hung = true; }
  bool hung = false;  // io thread only
};

struct FakeServer::Impl {
  explicit Impl(Transport t) : transport(t) {}

  /// Records the request in `body` and makes its answer with the handler of
  /// its method (on the io thread).
  /// A batch is recorded as its requests and answered as one array (with
  /// `*id` null).
  Reply Handle(const std::string& body, std::string head, boost::json::value* id);
  Reply HandleOne(const std::string& body, boost::json::value* parsed, std::string head,
                  boost::json::value* id, uint64_t batch);
  Reply HandleBatch(boost::json::array& all, const std::string& head, boost::json::value* id);
  /// Counts an accepted connection and keeps a weak reference for Push and
  /// DropConnections.
  void Track(const std::shared_ptr<ServerConn>& conn);
  /// Holds `session` open until the server stops (a request that is never
  /// answered keeps its HTTP connection).
  void Keep(std::shared_ptr<void> session);

  const Transport transport;
  boost::asio::io_context ioc{1};
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::thread thread;
  uint16_t port = 0;
  std::string socketDir;
  std::string socketPath;

  mutable std::mutex mu;
  std::map<std::string, Handler> handlers;
  std::vector<Request> requests;
  uint64_t batches = 0;
  std::optional<Reply> batchRefusal;
  size_t connections = 0;
  std::vector<std::weak_ptr<ServerConn>> open;
  std::vector<std::shared_ptr<void>> kept;
};

void StartHttp(FakeServer::Impl& impl);
void StartWs(FakeServer::Impl& impl);
void StartIpc(FakeServer::Impl& impl);

/// A server TLS context with the test certificate.
std::unique_ptr<boost::asio::ssl::context> NewServerTlsContext();

}  // namespace rpc::testing
