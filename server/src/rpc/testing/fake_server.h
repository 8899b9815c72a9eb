#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rpc::testing {

/// One request as the fake server received it.
struct Request {
  std::string method;
  boost::json::value id;
  boost::json::array params;
  std::string body;    // the message text as received
  std::string head;    // HTTP: the request line and header lines, as received
  uint64_t batch = 0;  // the batch it came in (1, 2, ... in order), 0 if alone
};

/// What the fake server answers to one request.
class Reply {
 public:
  /// {"jsonrpc":"2.0","id":<id>,"result":<result>}
  static Reply Result(boost::json::value result);
  /// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..[,"data":..]}}
  static Reply Error(int64_t code, std::string message, boost::json::value data = nullptr);
  /// The given members, with "jsonrpc" and "id" added unless present.
  static Reply Object(boost::json::object members);
  /// The message text exactly as given (it may be no JSON at all).
  static Reply Raw(std::string text);
  /// HTTP: the status with this body (text/plain). Other transports send the body.
  static Reply Status(unsigned status, std::string body);
  /// No answer, ever; the connection stays open.
  static Reply Never();
  /// No answer: the connection is closed at once (a node that went away
  /// while the request was on its way).
  static Reply Close();

  /// Answers only after `delay` (other requests are served meanwhile).
  Reply After(std::chrono::milliseconds delay) &&;
  /// ws, ipc: sends `message` on the same connection right after the answer.
  /// HTTP: sends one more "200 OK" response with `message` as its body, in
  /// the same write as the answer.
  Reply Then(std::string message) &&;

  /// The answer's text for the request with `id`.
  std::string Text(const boost::json::value& id) const;

  bool never = false;
  bool close = false;
  unsigned status = 200;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> then;

 private:
  boost::json::object members_;
  std::string raw_;
  bool isRaw_ = false;
};

using Handler = std::function<Reply(const boost::json::array& params)>;

enum class Transport { kHttp, kHttps, kWebSocket, kWebSocketTls, kIpc };

/// A JSON-RPC 2.0 server on 127.0.0.1 (port chosen by the system) or, for
/// kIpc, a Unix socket in a fresh temporary directory. Handlers run on the
/// server's single thread, one at a time; a method without a handler is
/// answered with error -32601. The TLS transports present a self-signed
/// certificate for the name "localhost" only (see CertificatePem).
class FakeServer {
 public:
  explicit FakeServer(Transport transport = Transport::kHttp);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// "http://127.0.0.1:<port>/", "ws://127.0.0.1:<port>/", ... or the socket path.
  std::string Url() const;
  /// The same with "localhost" as host name (the name the certificate is for).
  std::string LocalhostUrl() const;
  uint16_t Port() const;

  /// Answers `method` with `handler` (replacing an earlier one).
  void On(const std::string& method, Handler handler);
  /// Answers every batch with `reply` (for the whole batch, id null) instead
  /// of its requests' answers; none: batches are served again. A refused
  /// batch records no request.
  void RefuseBatches(std::optional<Reply> reply);
  /// Batches received so far (refused ones too).
  size_t Batches() const;
  /// Every request received so far, in order of arrival; a batch's in its
  /// order.
  std::vector<Request> Requests() const;
  /// Connections accepted so far.
  size_t Connections() const;

  /// ws, ipc: sends `message` on every open connection.
  void Push(const std::string& message);
  /// Closes every open connection (ws: without a closing handshake).
  void DropConnections();
  /// Every connection open now goes silent for good: it stays open, takes
  /// requests and answers none (a wedged node or proxy). Connections made
  /// later are served as usual.
  void HangConnections();

  /// A "<method>" notification of `subscription` carrying `result`.
  static std::string Notification(const std::string& subscription, const boost::json::value& result,
                                  const std::string& method = "eth_subscription");
  /// The PEM text of the TLS certificate (the same for every server).
  static const std::string& CertificatePem();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// While alive, OpenSSL's default trust store holds only the fake servers'
/// certificate (through SSL_CERT_FILE, read when a client makes its TLS
/// context). Not for use while other threads make TLS contexts.
class TrustFakeCertificate {
 public:
  TrustFakeCertificate();
  ~TrustFakeCertificate();
  TrustFakeCertificate(const TrustFakeCertificate&) = delete;
  TrustFakeCertificate& operator=(const TrustFakeCertificate&) = delete;

 private:
  std::string path_;
};

}  // namespace rpc::testing
