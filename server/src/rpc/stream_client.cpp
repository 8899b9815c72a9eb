#include "rpc/stream_client.h"

#include <atomic>
#include <boost/json/serialize.hpp>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/stream.h"
#include "rpc/jsonrpc.h"

namespace rpc {
namespace {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

class Session;

// A subscription's state, shared by its handle and the session routing to it.
struct SubState {
  std::string ns;
  std::string id;  // set by the reader thread before the subscribe call returns
  Client::NotificationFn onNotification;
  Client::StreamErrorFn onError;
  std::weak_ptr<Session> session;

  std::mutex deliverMu;  // held while a notification callback runs
  // Set by the first end, quiet or failing: a failure's onError runs
  // between this and the end, so that a waiter wakes only once it returned.
  std::atomic<bool> ending{false};
  base::StreamEnd end;

  void Deliver(const json::value& result) {
    std::lock_guard d(deliverMu);
    if (end.Closed()) return;
    onNotification(result);
  }

  // Ends the stream without an error (Unsubscribe); false when it has
  // already ended or is failing.
  bool EndQuietly() {
    if (ending.exchange(true)) return false;
    (void)end.Close();  // `ending` makes this the first close
    return true;
  }

  // Ends the stream with `e`: onError runs first, so that a waiter wakes
  // only once it has returned.
  void Fail(const base::Error& e) {
    if (ending.exchange(true)) return;
    if (onError) onError(e);
    (void)end.Close(e);  // `ending` makes this the first close
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<IMessageConn> conn, std::shared_ptr<std::atomic<uint64_t>> ids,
          std::chrono::milliseconds timeout, Options::StrayAnswerFn onStray = nullptr)
      : conn_(std::move(conn)),
        ids_(std::move(ids)),
        timeout_(timeout),
        onStray_(std::move(onStray)) {}

  ~Session() { Shutdown(); }

  // Closes the connection, waiting for a callback in progress (unless on
  // the connection's thread), and fails what is left with "client closed".
  void Shutdown() {
    conn_->Close();
    OnClosed(base::Error("client closed"));
  }

  void Start() {
    std::weak_ptr<Session> weak = weak_from_this();
    conn_->Start({
        .onMessage =
            [weak](json::value m) {
              if (auto self = weak.lock()) self->OnMessage(std::move(m));
            },
        .onClosed =
            [weak](const base::Error& err) {
              if (auto self = weak.lock()) self->OnClosed(err);
            },
    });
  }

  bool Dead() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(dead_);
  }

  bool OnConnThread() const { return conn_->OnConnThread(); }

  // True once a request timed out with nothing at all heard from the node
  // since it was sent, and nothing since: a wedged node or connection. The
  // next request dials again rather than waiting on it for good.
  bool Hung() const {
    uint64_t at = silentAt_.load();
    return at != kNotSilent && received_.load() == at;
  }

  // Sends a request and waits for its answer. With `sub`, a successful
  // answer registers the subscription before the caller wakes.
  base::Result<json::value> Call(std::string_view method, const json::array& params,
                                 const std::shared_ptr<SubState>& sub = nullptr) {
    if (conn_->OnConnThread()) {
      return base::Error("a request from a notification callback would wait on its own reader");
    }
    uint64_t id = ids_->fetch_add(1, std::memory_order_relaxed);
    std::future<base::Result<json::value>> answer;
    {
      std::lock_guard lock(mu_);
      if (dead_) return dead_;
      Pending& p = pending_[id];
      p.sub = sub;
      answer = p.promise.get_future();
    }
    uint64_t seen = received_.load();
    conn_->Send(EncodeRequest(id, method, params));
    if (answer.wait_for(timeout_) == std::future_status::timeout) {
      if (received_.load() == seen) silentAt_.store(seen);
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        // An unanswered subscribe stays so that a late answer can be
        // cancelled; anything else is forgotten and a late answer dropped.
        if (sub) {
          it->second.abandoned = true;
        } else {
          pending_.erase(it);
        }
        return base::Error("request timed out");
      }
    }
    return answer.get();
  }

  // Sends the requests at once, each with its own id, and waits for all
  // their answers within one request time.
  std::vector<base::Result<json::value>> CallMany(std::vector<BatchRequest>& requests) {
    const size_t n = requests.size();
    if (conn_->OnConnThread()) {
      return std::vector<base::Result<json::value>>(
          n, base::Error("a request from a notification callback would wait on its own reader"));
    }
    const uint64_t firstId = ids_->fetch_add(n, std::memory_order_relaxed);
    std::vector<std::future<base::Result<json::value>>> answers;
    answers.reserve(n);
    {
      std::lock_guard lock(mu_);
      if (dead_) return std::vector<base::Result<json::value>>(n, dead_);
      for (size_t i = 0; i < n; ++i) answers.push_back(pending_[firstId + i].promise.get_future());
    }
    uint64_t seen = received_.load();
    for (size_t i = 0; i < n; ++i) {
      conn_->Send(EncodeRequest(firstId + i, requests[i].method, requests[i].params));
    }
    const auto deadline = Clock::now() + timeout_;
    std::vector<base::Result<json::value>> outcomes(n);
    for (size_t i = 0; i < n; ++i) {
      if (answers[i].wait_until(deadline) == std::future_status::timeout) {
        if (received_.load() == seen) silentAt_.store(seen);
        std::lock_guard lock(mu_);
        if (pending_.erase(firstId + i) > 0) {
          outcomes[i] = base::Error("request timed out");
          continue;
        }
      }
      outcomes[i] = answers[i].get();
    }
    return outcomes;
  }

  void Unsubscribe(const SubState& sub) {
    {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(sub.id); it != subs_.end() && it->second.get() == &sub) {
        subs_.erase(it);
      }
      if (dead_) return;
    }
    SendUnsubscribe(sub.ns, sub.id);
  }

 private:
  struct Pending {
    std::promise<base::Result<json::value>> promise;
    std::shared_ptr<SubState> sub;
    bool abandoned = false;
  };

  // Sends "<ns>_unsubscribe" without waiting: its answer matches no pending
  // request and is dropped.
  void SendUnsubscribe(const std::string& ns, const std::string& subId) {
    uint64_t id = ids_->fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (unsubscribes_.size() < kMaxUnsubscribes) unsubscribes_.insert(id);
    }
    conn_->Send(EncodeRequest(id, ns + "_unsubscribe", json::array{json::string(subId)}));
  }

  void OnMessage(json::value raw) {
    received_.fetch_add(1);
    Message m = ClassifyMessage(std::move(raw));
    if (m.kind == Message::Kind::kResponse) {
      Pending p;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(m.id);
        if (it == pending_.end()) {
          // A late answer of a timed-out request, or one to nothing of
          // ours: it answers no other call. The first on a connection is
          // told (an unsubscribe's expected answer is not).
          if (unsubscribes_.erase(m.id) == 0 && !strayTold_ && onStray_) {
            strayTold_ = true;
            onStray_(fmt::format(
                "answer with id {} matches no waiting request; dropped, as are any more on this "
                "connection",
                m.id));
          }
          return;
        }
        p = std::move(it->second);
        pending_.erase(it);
        if (p.sub && !m.outcome.err) {
          if (!m.outcome.value().is_string() || m.outcome.value().get_string().empty()) {
            m.outcome =
                base::Errorf("invalid subscription id {}", json::serialize(m.outcome.value()));
          } else {
            p.sub->id = std::string(m.outcome.value().get_string());
            if (!p.abandoned) subs_[p.sub->id] = p.sub;
          }
        }
      }
      if (p.abandoned) {
        if (p.sub && !m.outcome.err) SendUnsubscribe(p.sub->ns, p.sub->id);
        return;
      }
      p.promise.set_value(std::move(m.outcome));
    } else if (m.kind == Message::Kind::kNotification) {
      std::shared_ptr<SubState> sub;
      {
        std::lock_guard lock(mu_);
        auto it = subs_.find(m.subscription);
        if (it == subs_.end()) return;
        sub = it->second;
      }
      if (m.method == sub->ns + "_subscription") sub->Deliver(m.result);
    }
  }

  void OnClosed(const base::Error& err) {
    std::unordered_map<uint64_t, Pending> pending;
    std::unordered_map<std::string, std::shared_ptr<SubState>> subs;
    {
      std::lock_guard lock(mu_);
      if (!dead_) dead_ = err;
      pending.swap(pending_);
      subs.swap(subs_);
    }
    for (auto& [id, p] : pending) {
      if (!p.abandoned) p.promise.set_value(err);
    }
    for (auto& [id, s] : subs) s->Fail(err);
  }

  const std::shared_ptr<IMessageConn> conn_;
  const std::shared_ptr<std::atomic<uint64_t>> ids_;
  const std::chrono::milliseconds timeout_;
  static constexpr uint64_t kNotSilent = ~uint64_t{0};
  std::atomic<uint64_t> received_{0};  // messages read
  std::atomic<uint64_t> silentAt_{kNotSilent};
  mutable std::mutex mu_;
  base::Error dead_;
  std::unordered_map<uint64_t, Pending> pending_;
  const Options::StrayAnswerFn onStray_;
  static constexpr size_t kMaxUnsubscribes = 4096;
  std::unordered_set<uint64_t> unsubscribes_;  // sent, answer not yet read
  bool strayTold_ = false;
  std::unordered_map<std::string, std::shared_ptr<SubState>> subs_;
};

class StreamSubscription final : public Subscription {
 public:
  explicit StreamSubscription(std::shared_ptr<SubState> state) : state_(std::move(state)) {}
  ~StreamSubscription() override { Unsubscribe(); }

  void Unsubscribe() override {
    if (!state_->EndQuietly()) return;
    auto session = state_->session.lock();
    if (!session) return;
    // Wait for a callback in progress, unless we are inside it.
    if (!session->OnConnThread()) {
      std::lock_guard wait(state_->deliverMu);
    }
    session->Unsubscribe(*state_);
  }

  base::Error WaitError(std::chrono::milliseconds timeout) override {
    return state_->end.WaitClosed(timeout);
  }

  bool Ended() const override { return state_->end.Closed(); }

  const std::string& Id() const override { return state_->id; }

 private:
  std::shared_ptr<SubState> state_;
};

class StreamClient final : public Client {
 public:
  StreamClient(MessageConnDialer dial, bool redial, const Options& options)
      : dial_(std::move(dial)), redial_(redial), options_(options) {}

  // No callback of this client runs once it is destroyed (unless it is
  // destroyed from inside one), even while a Call or an Unsubscribe on
  // another thread still holds its session.
  ~StreamClient() override {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(retired_);
      all.push_back(std::move(session_));
    }
    for (auto& s : all) {
      if (s) s->Shutdown();
    }
  }

  base::Error Open() {
    std::lock_guard lock(mu_);
    return DialLocked();
  }

  base::Result<json::value> Call(std::string_view method, json::array params) override {
    auto session = Current();
    if (session.err) return session.err;
    return session.value()->Call(method, params);
  }

  // The calls share the connection: all leave at once and cost one round
  // trip, with nothing for the node to refuse.
  std::vector<base::Result<json::value>> CallBatch(std::vector<BatchRequest> requests) override {
    auto session = Current();
    if (session.err) return std::vector<base::Result<json::value>>(requests.size(), session.err);
    return session.value()->CallMany(requests);
  }

  base::Result<std::shared_ptr<Subscription>> Subscribe(std::string_view ns, json::array args,
                                                        NotificationFn onNotification,
                                                        StreamErrorFn onError) override {
    if (!onNotification) return base::Error("no notification callback");
    auto session = Current();
    if (session.err) return session.err;
    auto state = std::make_shared<SubState>();
    state->ns = std::string(ns);
    state->onNotification = std::move(onNotification);
    state->onError = std::move(onError);
    state->session = session.value();
    auto answer = session.value()->Call(std::string(ns) + "_subscribe", args, state);
    if (answer.err) return answer.err;
    return std::shared_ptr<Subscription>(std::make_shared<StreamSubscription>(std::move(state)));
  }

 private:
  base::Result<std::shared_ptr<Session>> Current() {
    // Replaced sessions end here, after the lock is released (their end may
    // wait for a callback that calls this client) and never on their own
    // connection's thread (which could not wait for itself).
    std::vector<std::shared_ptr<Session>> ending;
    std::lock_guard lock(mu_);
    std::erase_if(retired_, [&](std::shared_ptr<Session>& r) {
      if (r->OnConnThread()) return false;
      ending.push_back(std::move(r));
      return true;
    });
    if (session_ && ((!session_->Dead() && !session_->Hung()) || !redial_)) return session_;
    if (auto err = DialLocked()) return err;
    return session_;
  }

  base::Error DialLocked() {
    auto conn = dial_();
    if (conn.err) return conn.err;
    auto next = std::make_shared<Session>(std::move(conn.value()), ids_, options_.requestTimeout,
                                          options_.onStrayAnswer);
    next->Start();
    if (session_) retired_.push_back(std::move(session_));
    session_ = std::move(next);
    return {};
  }

  const MessageConnDialer dial_;
  const bool redial_;
  const Options options_;
  const std::shared_ptr<std::atomic<uint64_t>> ids_ = std::make_shared<std::atomic<uint64_t>>(1);
  std::mutex mu_;
  std::shared_ptr<Session> session_;
  std::vector<std::shared_ptr<Session>> retired_;  // lost, not yet shut down
};

}  // namespace

base::Result<std::shared_ptr<Client>> NewStreamClient(MessageConnDialer dial, bool redial,
                                                      const Options& options) {
  auto client = std::make_shared<StreamClient>(std::move(dial), redial, options);
  if (auto err = client->Open()) return err;
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace rpc
