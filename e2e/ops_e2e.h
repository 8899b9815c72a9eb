#pragma once

// Helpers of the admin and several-relay scenarios: the owner's and the raw
// HTTP side through e2e/ops_driver.js, a daemon with its admin listener on,
// and the fault proxy e2e/ops_rpc_proxy.js as a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/relay_daemon.h"
#include "metrics/testing/exposition.h"

namespace e2e::ops {

namespace json = boost::json;

using testing::Drive;
using testing::Str;
using testing::WaitFor;

inline json::value Owner(json::object command) {
  return Drive("e2e/ops_driver.js", std::move(command));
}

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

inline HttpReply Http(const std::string& url, const std::string& method, const std::string& path,
                      const std::string& body = "") {
  json::object c{{"op", "http"}, {"url", url}, {"method", method}, {"path", path}};
  if (method == "POST") c["body"] = body;
  json::value r = Owner(c);
  HttpReply out;
  if (!r.is_object() || !r.as_object().contains("status")) return out;
  out.status = static_cast<int>(r.at("status").as_int64());
  out.contentType = Str(r.at("headers"), "content-type");
  out.body = Str(r, "body");
  return out;
}

/// Runs the prometheus_client package's parser (Debian's, for
/// /usr/bin/python3) over an exposition: "" when it read every line, the
/// parser's complaint otherwise, or "skip: ..." when the package is missing.
inline std::string PythonParserVerdict(const std::string& text) {
  testutil::TempDir dir("ops-expo");
  { std::ofstream(dir / "in.txt") << text; }
  const std::string cmd = "/usr/bin/python3 " + testutil::SourceDir() +
                          "/server/src/metrics/testing/parse_exposition.py < " + (dir / "in.txt") +
                          " > " + (dir / "out.txt") + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(dir / "out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), {});
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127)) {
    return "skip: " + out;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "status " + std::to_string(status) + ": " + out;
}

/// A daemon of its own (fresh key, own work directory and port) with the
/// admin listener on a port the system chooses, and the short pauses.
class AdminDaemon {
 public:
  AdminDaemon(const std::string& nodeUrl, const std::string& hub, bool admin = true) {
    port_ = FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    DaemonOptions o = testing::RelayDaemonOptions(work_.Path(), nodeUrl, hub, port_, url_);
    if (admin) o.env["QUENVAR_ADMIN_ADDR"] = "127.0.0.1:0";
    daemon_ = std::make_unique<Daemon>(o);
    EXPECT_TRUE(testing::Started(*daemon_));
    const std::string tag = "Admin listener on 127.0.0.1:";
    size_t at = daemon_->Stderr().find(tag);
    if (admin) {
      EXPECT_NE(at, std::string::npos) << daemon_->Stderr();
      if (at != std::string::npos) {
        adminPort_ = std::atoi(daemon_->Stderr().c_str() + at + tag.size());
        adminUrl_ = "http://127.0.0.1:" + std::to_string(adminPort_);
      }
    } else {
      EXPECT_EQ(at, std::string::npos) << daemon_->Stderr();
    }
  }

  const std::string& Url() const { return url_; }
  const std::string& AdminUrl() const { return adminUrl_; }
  int Port() const { return port_; }
  int AdminPort() const { return adminPort_; }
  Daemon& Process() { return *daemon_; }

  /// The relay's address from "/getaddr".
  std::string Address() {
    HttpReply r = Http(url_, "GET", "/getaddr");
    if (r.status != 200) return "";
    return Str(json::parse(r.body), "RelayServerAddress");
  }

  HttpReply Admin(const std::string& path) { return Http(adminUrl_, "GET", path); }

  /// "/metrics", read by the strict reader; an empty exposition (and a
  /// failure) when it does not parse.
  metrics::testing::Exposition Scrape() {
    HttpReply r = Admin("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = metrics::testing::ParseExposition(r.body);
    EXPECT_FALSE(parsed.err) << parsed.err.Message() << "\n" << r.body;
    std::string verdict = PythonParserVerdict(r.body);
    if (verdict.rfind("skip: ", 0) != 0) {
      EXPECT_EQ(verdict, "") << r.body;
    }
    return parsed.ok() ? parsed.value() : metrics::testing::Exposition{};
  }

 private:
  testutil::TempDir work_;
  int port_ = 0;
  int adminPort_ = 0;
  std::string url_;
  std::string adminUrl_;
  std::unique_ptr<Daemon> daemon_;
};

/// e2e/ops_rpc_proxy.js in front of `upstream`, ended when the object goes.
class FaultProxy {
 public:
  explicit FaultProxy(const std::string& upstream) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    const std::string script = testutil::SourceDir() + "/e2e/ops_rpc_proxy.js";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("node", "node", script.c_str(), upstream.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (line.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("listening ", 0) == 0) url_ = "http://127.0.0.1:" + line.substr(10);
  }
  ~FaultProxy() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  /// Empty when the proxy did not start.
  const std::string& Url() const { return url_; }

  /// Refuses these JSON-RPC methods from now on.
  void Fail(const std::vector<std::string>& methods) {
    json::array a;
    for (const auto& m : methods) a.emplace_back(m);
    EXPECT_EQ(Http(url_, "POST", "/__fail", json::serialize(a)).status, 200);
  }

  /// From now on resets every connection that brings a request (or stops).
  void Reset(bool on) {
    EXPECT_EQ(Http(url_, "POST", "/__reset", on ? "true" : "false").status, 200);
  }

  /// How many requests of `method` the proxy has seen (batched calls each).
  int Count(const std::string& method) {
    HttpReply r = Http(url_, "POST", "/__counts", "{}");
    json::value v = json::parse(r.body.empty() ? "{}" : r.body);
    if (!v.is_object() || !v.as_object().contains(method)) return 0;
    return static_cast<int>(v.at(method).to_number<int64_t>());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

}  // namespace e2e::ops
