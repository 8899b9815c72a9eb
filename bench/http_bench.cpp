// The HTTP server under load and at rest, figures printed, nothing asserted.
//
// Rate: requests per second and p99 latency with wrk (64 connections, keep-alive)
//   against our server with a handler answering the bytes of a "/getaddr"
//   reply, beside a minimal Beast server (a thread per connection, no
//   limits, no time-outs) answering the same bytes, in the same run,
//   alternating, the median of the rounds of each.
// Footprint: the real daemon (node URL on a closed port), resident memory and
//   threads idle, with 64 and with 1,000 open connections (each has had one
//   request and is kept alive), and wrk against its own "/getaddr".
//
//   http_bench [seconds per wrk round, default 5] [rounds, default 3]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/testing/process_usage.h"
#include "http/server.h"
#include "http/testing/loopback.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kBody =
    R"({"RelayServerAddress":"0x2c7536e3605d9c16a7a3d7b1898e529396a65c23","MinGasPrice":)"
    R"(1100000000,"Ready":true,"Version":"0.4.0"})";
const std::array<std::pair<const char*, const char*>, 3> kCors{{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Authorization, Content-Length, X-Requested-With"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
}};

// The Beast examples' synchronous server: a thread per connection, read,
// answer, repeat while kept alive.
class MinimalBeastServer {
 public:
  MinimalBeastServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::thread(&MinimalBeastServer::Session, std::move(socket)).detach();
      }
    });
  }
  ~MinimalBeastServer() {
    // Wakes the blocking accept (a close alone does not), then closes.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void Session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(socket, buffer, req, ec);
      if (ec) break;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      for (const auto& [name, value] : kCors) res.set(name, value);
      res.set(bhttp::field::date, "Wed, 23 Dec 2026 18:00:00 GMT");
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = kBody;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct WrkResult {
  double rps = 0;
  double p99ms = 0;
  bool ok = false;
};

// wrk's latency text ("1.23ms", "850.00us", "1.01s") in milliseconds.
double Millis(const std::string& text) {
  double v = std::stod(text);
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

WrkResult RunWrk(int port, int seconds, int connections = 64) {
  const std::string cmd = "/usr/bin/wrk -t4 -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) +
                          "s --latency http://127.0.0.1:" + std::to_string(port) + "/getaddr 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::istringstream lines(out);
  std::string line;
  bool errors = false;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string first, second;
    f >> first >> second;
    if (first == "Requests/sec:") r.rps = std::stod(second);
    if (first == "99%") r.p99ms = Millis(second);
    if (first == "Non-2xx" || first == "Socket") errors = true;
  }
  r.ok = r.rps > 0;
  if (errors || !r.ok) std::cerr << "wrk reported:\n" << out;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// VmRSS in KiB and thread count of a process.
std::pair<long, int> Usage(pid_t pid) {
  const e2e::testing::ProcessUsage u = e2e::testing::UsageOf(pid);
  return {u.rssKiB, u.threads};
}

int ConnectTo(int port) {
  return http::httptest::ConnectLoopback(port, 0);
}

// Opens connections and has each make one request, so each is a kept-alive
// connection with its thread in the server; the descriptors are returned.
std::vector<int> OpenKeptAlive(int port, int count) {
  std::vector<int> fds;
  const std::string req = "GET /getaddr HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = ConnectTo(port);
    if (fd < 0) break;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    char buf[4096];
    (void)!::recv(fd, buf, sizeof buf, 0);  // the reply (small: one read)
  }
  return fds;
}

// The daemon with standard error to a file (wrk's load would fill a pipe
// nobody reads), on a closed node port.
struct DaemonProcess {
  pid_t pid = -1;
  std::string work;
  int port = 0;

  bool Start() {
    char tmpl[] = "/tmp/quenvar-http-bench-XXXXXX";
    work = ::mkdtemp(tmpl);
    port = e2e::FreePort();
    const std::string log = work + "/stderr.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string path = e2e::DaemonPath();
    std::vector<std::string> args{
        path,    "-EthereumNodeUrl",  "http://127.0.0.1:1", "-Workdir", work,
        "-Port", std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string pwd = "PWD=" + work;
    const char* pathEnv = std::getenv("PATH");
    std::string pathVar = std::string("PATH=") + (pathEnv ? pathEnv : "/usr/bin:/bin");
    std::vector<char*> envp{pwd.data(), pathVar.data(), nullptr};
    const int err = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return false;
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find("Quenvar started.") != std::string::npos) {
        // Listening follows the started line.
        for (int j = 0; j < 200; ++j) {
          int fd = ConnectTo(port);
          if (fd >= 0) {
            ::close(fd);
            return true;
          }
          std::this_thread::sleep_for(10ms);
        }
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~DaemonProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!work.empty()) std::filesystem::remove_all(work);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // The rate of ours beside the minimal Beast server.
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.handler = [](http::ResponseWriter& w, const http::Request&) {
    for (const auto& [name, value] : kCors) w.Header().Set(name, value);
    w.Write(kBody);
  };
  http::Server ours(opts);
  if (auto err = ours.Listen()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  auto served = std::async(std::launch::async, [&] { return ours.Serve(); });
  MinimalBeastServer beastServer;
  const int oursPort = std::stoi(ours.Port());

  std::vector<double> oursRps, oursP99, beastRps, beastP99;
  (void)RunWrk(oursPort, 1);  // warm-up of both
  (void)RunWrk(beastServer.Port(), 1);
  for (int i = 0; i < rounds; ++i) {
    WrkResult a = RunWrk(oursPort, seconds);
    WrkResult b = RunWrk(beastServer.Port(), seconds);
    oursRps.push_back(a.rps);
    oursP99.push_back(a.p99ms);
    beastRps.push_back(b.rps);
    beastP99.push_back(b.p99ms);
  }
  const double ratio = Median(beastRps) > 0 ? Median(oursRps) / Median(beastRps) : 0;
  std::printf("getaddr-like reply, wrk -t4 -c64, %d x %d s, median:\n", rounds, seconds);
  std::printf("  our server      %10.0f req/s   p99 %7.2f ms\n", Median(oursRps), Median(oursP99));
  std::printf("  minimal Beast   %10.0f req/s   p99 %7.2f ms\n", Median(beastRps),
              Median(beastP99));
  std::printf("  ratio           %10.2f\n", ratio);
  ours.Close();
  (void)served.get();

  // The real daemon: its footprint and its own "/getaddr".
  DaemonProcess d;
  if (!d.Start()) {
    std::cerr << "the daemon did not start; see " << d.work << "/stderr.log\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  auto [idleRss, idleThreads] = Usage(d.pid);
  std::printf("daemon at rest:             %7ld KiB resident, %4d threads\n", idleRss, idleThreads);
  for (int count : {64, 1000}) {
    std::vector<int> fds = OpenKeptAlive(d.port, count);
    std::this_thread::sleep_for(500ms);
    auto [rss, threads] = Usage(d.pid);
    std::printf("daemon, %4zu connections:   %7ld KiB resident, %4d threads\n", fds.size(), rss,
                threads);
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(500ms);
  }
  std::vector<double> daemonRps, daemonP99;
  for (int i = 0; i < rounds; ++i) {
    WrkResult r = RunWrk(d.port, seconds);
    daemonRps.push_back(r.rps);
    daemonP99.push_back(r.p99ms);
  }
  auto [loadRss, loadThreads] = Usage(d.pid);
  std::printf("daemon \"/getaddr\", wrk -t4 -c64: %10.0f req/s   p99 %7.2f ms (median of %d)\n",
              Median(daemonRps), Median(daemonP99), rounds);
  std::printf("daemon after the load:      %7ld KiB resident, %4d threads\n", loadRss, loadThreads);
  return 0;
}
