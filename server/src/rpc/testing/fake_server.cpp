/*
 * Runs a scriptable JSON-RPC server for tests on a thread of its own. The constructor starts the
 * chosen transport and then the thread. A request body goes to Handle, which logs it, runs the
 * handler registered for its method and returns a Reply that says what to send and when, or to
 * send nothing. Test threads share the handlers, the log and the counters with the server's thread
 * under one mutex, while work on live connections is posted to the io_context.
 */
#include "rpc/testing/fake_server.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "rpc/testing/fake_server_impl.h"

namespace rpc::testing {
namespace json = boost::json;

Reply Reply::Result(json::value result) {
  return Object({{"result", std::move(result)}});
}

Reply Reply::Error(int64_t code, std::string message, json::value data) {
  json::object error{{"code", code}, {"message", std::move(message)}};
  if (!data.is_null()) error["data"] = std::move(data);
  return Object({{"error", std::move(error)}});
}

Reply Reply::Object(json::object members) {
  Reply r;
  r.members_ = std::move(members);
  return r;
}

// isRaw_ marks the text as raw even when it is empty; Text() then returns it untouched, without
// the request's id.
Reply Reply::Raw(std::string text) {
  Reply r;
  r.raw_ = std::move(text);
  r.isRaw_ = true;
  return r;
}

Reply Reply::Status(unsigned status, std::string body) {
  Reply r = Raw(std::move(body));
  r.status = status;
  return r;
}

Reply Reply::Never() {
  Reply r;
  r.never = true;
  return r;
}

Reply Reply::Close() {
  Reply r;
  r.close = true;
  return r;
}

// Works on a temporary, so calls chain: Reply::Result(1).After(d).Then(text) ends as one moved
// Reply.
Reply Reply::After(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

Reply Reply::Then(std::string message) && {
  then.push_back(std::move(message));
  return std::move(*this);
}

std::string Reply::Text(const json::value& id) const {
  if (isRaw_) return raw_;
  json::object m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  // Set last, so members_ can override the two above: Object({{"id", 7}}) answers with id 7
  // whatever the request had.
  for (const auto& [k, v] : members_) m[k] = v;
  return json::serialize(m);
}

Reply FakeServer::Impl::Handle(const std::string& body, std::string head, json::value* id) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // Only a non-empty array is a batch. An empty one, like text that does not parse, goes to
  // HandleOne and gets the -32700 error, as it holds no object.
  if (!ec && v.is_array() && !v.get_array().empty()) return HandleBatch(v.get_array(), head, id);
  return HandleOne(body, ec ? nullptr : &v, std::move(head), id, 0);
}

Reply FakeServer::Impl::HandleOne(const std::string& body, json::value* v, std::string head,
                                  json::value* id, uint64_t batch) {
  Request req;
  req.body = body;
  req.head = std::move(head);
  req.batch = batch;
  json::object* m = v ? v->if_object() : nullptr;
  if (m) {
    if (auto* i = m->if_contains("id")) req.id = *i;
    if (auto* p = m->if_contains("method"); p && p->is_string()) req.method = p->get_string();
    if (auto* p = m->if_contains("params"); p && p->is_array()) req.params = p->get_array();
  }
  *id = req.id;
  // The handler is copied out and called after mu is released, so it may itself use On() or
  // Requests(), which lock mu.
  Handler handler;
  {
    std::lock_guard lock(mu);
    // Logged before any check, so malformed requests and unknown methods show up in Requests()
    // too.
    requests.push_back(req);
    if (auto it = handlers.find(req.method); it != handlers.end()) handler = it->second;
  }
  if (!m) return Reply::Error(-32700, "parse error");
  if (!handler) {
    return Reply::Error(-32601, "the method " + req.method + " does not exist/is not available");
  }
  return handler(req.params);
}

// A batch: each request answered by its handler, the answers in one array
// after the longest delay of them; or the batch refusal when one is set.
Reply FakeServer::Impl::HandleBatch(json::array& all, const std::string& head, json::value* id) {
  std::optional<Reply> refusal;
  uint64_t number = 0;
  {
    std::lock_guard lock(mu);
    // Counts refused batches too. Incrementing first keeps 0 free for requests sent on their own.
    number = ++batches;
    refusal = batchRefusal;
  }
  *id = nullptr;
  if (refusal) return *refusal;
  std::string text = "[";
  std::chrono::milliseconds delay{0};
  for (size_t i = 0; i < all.size(); ++i) {
    json::value elementId;
    Reply r = HandleOne(json::serialize(all[i]), &all[i], head, &elementId, number);
    // One such reply decides for the whole batch; elements after it reach no handler and are not
    // logged.
    if (r.never || r.close) return r;
    // Delays of 20 and 50 ms make the array wait 50, not 70. An element's status and follow-up
    // messages are not carried over.
    delay = std::max(delay, r.delay);
    if (i > 0) text += ',';
    text += r.Text(elementId);
  }
  text += ']';
  return Reply::Raw(std::move(text)).After(delay);
}

void FakeServer::Impl::Track(const std::shared_ptr<ServerConn>& conn) {
  std::lock_guard lock(mu);
  ++connections;
  // open holds weak pointers, so it keeps no session alive; expired ones are swept on each new
  // connection.
  std::erase_if(open, [](const auto& w) { return w.expired(); });
  open.push_back(conn);
}

// Takes no lock, so it must run on the server's thread, as the clearing in DropConnections does.
void FakeServer::Impl::Keep(std::shared_ptr<void> session) {
  kept.push_back(std::move(session));
}

FakeServer::FakeServer(Transport transport) : impl_(std::make_unique<Impl>(transport)) {
  switch (transport) {
    case Transport::kHttps:
    case Transport::kWebSocketTls:
      impl_->tls = NewServerTlsContext();
      break;
    default:
      break;
  }
  switch (transport) {
    case Transport::kHttp:
    case Transport::kHttps:
      StartHttp(*impl_);
      break;
    case Transport::kWebSocket:
    case Transport::kWebSocketTls:
      StartWs(*impl_);
      break;
    case Transport::kIpc: {
      char dir[] = "/tmp/quenvar-rpc-XXXXXX";
      if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
      impl_->socketDir = dir;
      impl_->socketPath = impl_->socketDir + "/node.ipc";
      StartIpc(*impl_);
      break;
    }
  }
  // Started last, so the setup above needs no lock. The pending accept gives run() work; without
  // any it would return at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  // Named, so that a benchmark can leave its CPU time out of the relay's.
  pthread_setname_np(impl_->thread.native_handle(), "fake-node");
}

FakeServer::~FakeServer() {
  // Once the thread is joined no handler can run, so kept and open are cleared without mu, while
  // the Impl that the sessions refer to still exists.
  impl_->ioc.stop();
  impl_->thread.join();
  impl_->kept.clear();
  impl_->open.clear();
  if (!impl_->socketDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->socketDir, ec);
  }
}

std::string FakeServer::Url() const {
  std::string port = std::to_string(impl_->port);
  switch (impl_->transport) {
    case Transport::kHttp:
      return "http://127.0.0.1:" + port + "/";
    case Transport::kHttps:
      return "https://127.0.0.1:" + port + "/";
    case Transport::kWebSocket:
      return "ws://127.0.0.1:" + port + "/";
    case Transport::kWebSocketTls:
      return "wss://127.0.0.1:" + port + "/";
    case Transport::kIpc:
      return impl_->socketPath;
  }
  return "";
}

std::string FakeServer::LocalhostUrl() const {
  std::string url = Url();
  if (auto at = url.find("127.0.0.1"); at != std::string::npos) url.replace(at, 9, "localhost");
  return url;
}

uint16_t FakeServer::Port() const {
  return impl_->port;
}

void FakeServer::On(const std::string& method, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method] = std::move(handler);
}

// std::nullopt turns the refusal off, and batches are answered element by element again.
void FakeServer::RefuseBatches(std::optional<Reply> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->batchRefusal = std::move(reply);
}

size_t FakeServer::Batches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->batches;
}

std::vector<Request> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void FakeServer::Push(const std::string& message) {
  // message is copied since Push returns before the lambda runs. Strong pointers are gathered
  // under mu and used after its release, so no connection's Push runs with it held.
  boost::asio::post(impl_->ioc, [impl = impl_.get(), message] {
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
      std::lock_guard lock(impl->mu);
      for (auto& w : impl->open) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
    }
    for (auto& c : conns) c->Push(message);
  });
}

// Returns only after the posted work is done. Calling it from a handler would block forever,
// because the handler occupies the thread that has to run that work.
void FakeServer::DropConnections() {
  std::promise<void> done;
  boost::asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
      std::lock_guard lock(impl->mu);
      for (auto& w : impl->open) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
    }
    for (auto& c : conns) c->Drop();
    impl->kept.clear();
    done.set_value();
  });
  done.get_future().wait();
}

// Waits for the server's thread as DropConnections does, so it must not be called from a handler
// either.
void FakeServer::HangConnections() {
  std::promise<void> done;
  boost::asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    std::lock_guard lock(impl->mu);
    for (auto& w : impl->open) {
      if (auto c = w.lock()) c->Hang();
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Subscription "0x1" with result 5 gives the params {"subscription":"0x1","result":5}.
std::string FakeServer::Notification(const std::string& subscription, const json::value& result,
                                     const std::string& method) {
  return json::serialize(
      json::object{{"jsonrpc", "2.0"},
                   {"method", method},
                   {"params", json::object{{"subscription", subscription}, {"result", result}}}});
}

}  // namespace rpc::testing
