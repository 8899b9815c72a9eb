// The daemon while its node is away, on a development chain of its own: the
// node hangs (SIGSTOP: it accepts connections and answers nothing), and then
// the node is gone (killed) and comes back later on the same port with its
// state. Meanwhile every client request gets a reply in bounded time and
// the daemon stays up; afterwards it relays again without a restart.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/relay_daemon.h"

namespace e2e {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::Field;

struct HttpReply {
  int status = 0;  // 0: no reply within the limit (or no connection)
  std::string body;
  std::string failure;
  Clock::duration took{};
};

// One HTTP/1.1 request on a connection of its own to 127.0.0.1:`port`,
// read until the peer closes, all within `limit`.
HttpReply Http(int port, const std::string& method, const std::string& path,
               const std::string& body, Clock::duration limit) {
  HttpReply r;
  auto start = Clock::now();
  auto deadline = start + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.failure = "connect failed";
    ::close(fd);
    r.took = Clock::now() - start;
    return r;
  }
  std::string req = method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    r.failure = "send failed";
  }
  std::string in;
  while (r.failure.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      r.failure = "no reply in time";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.took = Clock::now() - start;
  if (!r.failure.empty()) return r;
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) {
    r.failure = "not an HTTP reply: " + in.substr(0, 64);
    return r;
  }
  r.status = std::atoi(in.c_str() + 9);
  if (auto at = in.find("\r\n\r\n"); at != std::string::npos) r.body = in.substr(at + 4);
  return r;
}

// One JSON-RPC call to the node; the result, or null on any failure.
json::value NodeCall(int port, const std::string& method, json::array params) {
  json::object req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  HttpReply r = Http(port, "POST", "/", json::serialize(req), 60s);
  if (r.status != 200) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("result")) return nullptr;
  return v.at("result");
}

// One command of the route driver (e2e/routes_driver.js).
json::value Drive(json::object command) {
  return testing::Drive("e2e/routes_driver.js", std::move(command));
}

// Client requests sent while the node is away, one thread each.
class Traffic {
 public:
  explicit Traffic(int port) : port_(port) {}

  // Sends "/getaddr" and "/relay" once each, without waiting for replies.
  void Send() {
    for (const char* path : {"/getaddr", "/relay"}) {
      std::string p = path;
      replies_.push_back(std::async(std::launch::async, [this, p] {
        return std::make_pair(p, Http(port_, p == "/relay" ? "POST" : "GET", p,
                                      p == "/relay" ? "{}" : "", kReplyLimit));
      }));
    }
  }

  // Waits for every reply and checks it: an HTTP reply within the limit,
  // and for "/relay" an error object (the node cannot be asked).
  void Check(const char* phase) {
    std::map<std::string, Clock::duration> longest;
    std::map<std::string, int> statuses;
    for (auto& f : replies_) {
      auto [path, r] = f.get();
      longest[path] = std::max(longest[path], r.took);
      statuses[path + " " + std::to_string(r.status)]++;
      EXPECT_NE(r.status, 0) << phase << " " << path << ": " << r.failure;
      EXPECT_LT(r.took, kReplyLimit) << phase << " " << path;
      if (path == "/relay" && r.status == 200) {
        EXPECT_NE(r.body.find(R"("error")"), std::string::npos) << phase << ": " << r.body;
      }
    }
    // The figures of the phase, for the test log.
    for (const auto& [path, took] : longest) {
      std::cout << phase << ": " << path << " longest reply "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
    for (const auto& [what, n] : statuses) std::cout << phase << ": " << what << " x" << n << "\n";
    replies_.clear();
  }

  // The node's request time-out (2 minutes) and a margin: a request that
  // waits on a hung node ends with it at the latest.
  static constexpr auto kReplyLimit = std::chrono::seconds(150);

 private:
  const int port_;
  std::vector<std::future<std::pair<std::string, HttpReply>>> replies_;
};

// Sends traffic about every second for `d`.
void TrafficFor(Traffic& t, Clock::duration d) {
  for (auto end = Clock::now() + d; Clock::now() < end;) {
    t.Send();
    std::this_thread::sleep_for(1s);
  }
}

class NodeOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    devchain_ = testutil::SourceDir() + "/scripts/devchain";
    std::string start = "node " + devchain_ + " start " + chainDir_.Path() + " >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0) << "devchain start failed";
    std::ifstream in(chainDir_.Path() + "/info.json");
    std::stringstream text;
    text << in.rdbuf();
    info_ = json::parse(text.str()).as_object();
    nodePid_ = static_cast<pid_t>(info_.at("pid").to_number<int64_t>());
    nodePort_ = static_cast<int>(info_.at("port").to_number<int64_t>());

    port_ = FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    daemon_ = std::make_unique<Daemon>(testing::RelayDaemonOptions(
        work_.Path(), Field(info_, "rpcUrl"), Field(info_, "hub"), port_, url_));
    ASSERT_TRUE(testing::Started(*daemon_));
  }

  void TearDown() override {
    if (nodePid_ > 0) ::kill(nodePid_, SIGCONT);
    if (restartedPid_ > 0) {
      ::kill(restartedPid_, SIGKILL);
      ::waitpid(restartedPid_, nullptr, 0);
    }
    std::string stop = "node " + devchain_ + " stop " + chainDir_.Path() + " >/dev/null 2>&1";
    (void)std::system(stop.c_str());
  }

  // Stakes and funds the relay and waits until it serves.
  void MakeReady() {
    json::value addr = json::parse(Field(
        Drive({{"op", "http"}, {"url", url_}, {"method", "GET"}, {"path", "/getaddr"}}), "body"));
    Drive({{"op", "stake"},
           {"info", info_},
           {"ownerKey", info_.at("relayOwner").at("privateKey")},
           {"relay", addr.at("RelayServerAddress")}});
    WaitReady("first start");
  }

  void WaitReady(const char* phase) {
    json::value ready = Drive({{"op", "waitReady"}, {"url", url_}, {"timeoutMs", 120000}});
    ASSERT_TRUE(ready.is_object() && ready.as_object().contains("Ready")) << phase << "\n"
                                                                          << daemon_->Stderr();
  }

  // One relayed call, mined, as a client sees it.
  void ExpectRelays(const char* phase) {
    json::value r = Drive({{"op", "relay"},
                           {"info", info_},
                           {"url", url_},
                           {"senderKey", info_.at("sender").at("privateKey")}});
    ASSERT_TRUE(r.is_object() && r.as_object().contains("problems")) << phase << "\n"
                                                                     << daemon_->Stderr();
    EXPECT_TRUE(r.at("problems").as_array().empty()) << phase << ": " << json::serialize(r);
    EXPECT_EQ(r.at("receiptStatus").as_int64(), 1) << phase;
  }

  // A new anvil on the node's port with the same settings as the first.
  pid_t StartNodeAgain() {
    std::string anvil = testutil::SourceDir() + "/node_modules/.bin/anvil";
    std::string log = chainDir_.Path() + "/anvil-again.log";
    std::cout.flush();  // the child must not write our buffered output again
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      FILE* f = std::freopen(log.c_str(), "w", stdout);
      if (f) (void)::dup2(STDOUT_FILENO, STDERR_FILENO);
      std::string port = std::to_string(nodePort_);
      std::string blockTime = json::serialize(info_.at("blockTime"));
      ::execl(anvil.c_str(), anvil.c_str(), "--host", "127.0.0.1", "--port", port.c_str(),
              "--chain-id", "1337", "--block-time", blockTime.c_str(), "--accounts", "20",
              "--prune-history", "500", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  testutil::TempDir chainDir_{"quenvar-outage-chain"};
  testutil::TempDir work_{"quenvar-outage-relay"};
  std::string devchain_;
  json::object info_;
  pid_t nodePid_ = -1;
  pid_t restartedPid_ = -1;
  int nodePort_ = 0;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(NodeOutage, HungNodeThenGoneNodeThenBack) {
  MakeReady();
  ExpectRelays("before the outage");
  Traffic traffic(port_);

  // The node hangs: connections are accepted by the kernel and nothing is
  // answered. Requests that need the node wait for it, bounded by the
  // request time-out; once it runs again they are answered.
  ASSERT_EQ(::kill(nodePid_, SIGSTOP), 0);
  TrafficFor(traffic, 15s);
  ASSERT_EQ(::kill(nodePid_, SIGCONT), 0);
  traffic.Check("node hung");
  ASSERT_TRUE(daemon_->Running()) << daemon_->Stderr();
  WaitReady("after the hang");
  ExpectRelays("after the hang");

  // The node is gone: its state is kept, the process killed, and a new one
  // loads the state on the same port 15 s later. Meanwhile requests fail
  // fast.
  json::value state = NodeCall(nodePort_, "anvil_dumpState", {});
  ASSERT_TRUE(state.is_string()) << "anvil_dumpState failed";
  ASSERT_EQ(::kill(nodePid_, SIGKILL), 0);
  nodePid_ = -1;
  json::value loaded;
  {
    // Nobody else on the machine gets the node's port while it is away.
    PortHold away(nodePort_, 10s);
    ASSERT_TRUE(away.Held()) << "the node's port was not freed";
    TrafficFor(traffic, 15s);
    traffic.Check("node gone");
    ASSERT_TRUE(daemon_->Running()) << daemon_->Stderr();
    restartedPid_ = StartNodeAgain();
    for (auto end = Clock::now() + 30s; Clock::now() < end && !loaded.is_bool();
         std::this_thread::sleep_for(50ms)) {
      loaded = NodeCall(nodePort_, "anvil_loadState", json::array{state});
    }
  }
  ASSERT_TRUE(loaded.is_bool() && loaded.as_bool()) << "anvil_loadState failed";
  TrafficFor(traffic, 2s);
  traffic.Check("node back");
  WaitReady("after the node came back");
  ExpectRelays("after the node came back");
  EXPECT_TRUE(daemon_->Running()) << daemon_->Stderr();
}

}  // namespace
}  // namespace e2e
