// The daemon's HTTP front door under load and at rest, beside nginx (Debian's
// nginx-light) answering the same bytes on the same machine in the same run;
// figures printed, nothing asserted.
//
// Rate: "/getaddr" requests per second and p99 latency with wrk -t4, 64 and
//   1,000 keep-alive connections, the real daemon (node URL on a closed
//   port; it logs a line per request) and nginx (one access-log line per
//   request) alternating, the median of the rounds of each.
// Footprint: resident memory and threads of each with 10,000 idle
//   connections (each has had one request and is kept alive).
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
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/testing/process_usage.h"
#include "http/testing/loopback.h"

extern char** environ;

namespace {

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

// nginx as a foreground process on a loopback port, with a prefix and
// temporary directories of its own, answering "/getaddr" with the same
// headers and body, and writing one access-log line per request.
class Nginx {
 public:
  bool Start(int port) {
    char tmpl[] = "/tmp/quenvar-http-bench-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes auto;\npid " << dir_
         << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 16384; }\n"
         << "worker_rlimit_nofile 40000;\n"
         << "http {\n  access_log " << dir_ << "/access.log;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
         << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_
         << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  keepalive_requests 1000000;\n  keepalive_timeout 75s;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location = /getaddr {\n      default_type \"text/plain; charset=utf-8\";\n";
    for (const auto& [name, value] : kCors) {
      conf << "      add_header " << name << " \"" << value << "\";\n";
    }
    conf << "      return 200 '" << kBody << "';\n    }\n  }\n}\n";
    conf.close();
    port_ = port;
    const std::string bin = "/usr/sbin/nginx";
    std::vector<std::string> args{
        bin, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 500; ++i) {
      int fd = http::httptest::ConnectLoopback(port, 0);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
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

  DaemonProcess d;
  if (!d.Start()) {
    std::cerr << "the daemon did not start; see " << d.work << "/stderr.log\n";
    return 1;
  }
  Nginx nginx;
  if (!nginx.Start(e2e::FreePort())) {
    std::cerr << "nginx did not start (is nginx-light installed?)\n";
    return 1;
  }
  std::printf("the machine is shared: figures vary with its load\n");
  (void)RunWrk(d.port, 1);  // warm-up of both
  (void)RunWrk(nginx.Port(), 1);
  for (int connections : {64, 1000}) {
    std::vector<double> oursRps, oursP99, nginxRps, nginxP99;
    for (int i = 0; i < rounds; ++i) {
      WrkResult a = RunWrk(d.port, seconds, connections);
      WrkResult b = RunWrk(nginx.Port(), seconds, connections);
      oursRps.push_back(a.rps);
      oursP99.push_back(a.p99ms);
      nginxRps.push_back(b.rps);
      nginxP99.push_back(b.p99ms);
    }
    const double ratio = Median(nginxRps) > 0 ? Median(oursRps) / Median(nginxRps) : 0;
    std::printf("\"/getaddr\", wrk -t4 -c%d, %d x %d s, median:\n", connections, rounds, seconds);
    std::printf("  daemon   %10.0f req/s   p99 %7.2f ms\n", Median(oursRps), Median(oursP99));
    std::printf("  nginx    %10.0f req/s   p99 %7.2f ms\n", Median(nginxRps), Median(nginxP99));
    std::printf("  ratio    %10.2f\n", ratio);
  }

  auto [restRss, restThreads] = Usage(d.pid);
  std::printf("daemon at rest:                 %7ld KiB resident, %4d threads\n", restRss,
              restThreads);
  for (int count : {1000, 10000}) {
    std::vector<int> fds = OpenKeptAlive(d.port, count);
    std::this_thread::sleep_for(1s);
    auto [rss, threads] = Usage(d.pid);
    std::printf("daemon, %5zu idle connections: %7ld KiB resident, %4d threads (%.2f KiB each)\n",
                fds.size(), rss, threads,
                fds.empty() ? 0.0 : static_cast<double>(rss - restRss) / fds.size());
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(1s);
  }
  {
    std::vector<int> fds = OpenKeptAlive(nginx.Port(), 10000);
    std::this_thread::sleep_for(1s);
    long rss = 0;
    int threads = 0;
    // The master and its workers.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const pid_t pid = std::stoi(name);
      std::ifstream stat("/proc/" + name + "/stat");
      std::string statLine;
      std::getline(stat, statLine);
      const size_t close = statLine.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(statLine.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (pid == nginx.Pid() || ppid == nginx.Pid()) {
        auto [r, t] = Usage(pid);
        rss += r;
        threads += t;
      }
    }
    std::printf("nginx, %5zu idle connections:  %7ld KiB resident, %4d threads (all processes)\n",
                fds.size(), rss, threads);
    for (int fd : fds) ::close(fd);
  }
  return 0;
}
