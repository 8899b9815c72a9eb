#include "e2e/daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace e2e {

std::string DaemonPath() {
  return QUENVAR_DAEMON_PATH;
}

namespace {

// A socket bound to `port` (0: one the system picks) on every address with
// SO_REUSEADDR, never listening: the kernel gives its port to no other bind
// to port 0 and to no outgoing connection, while a listener's own bind with
// SO_REUSEADDR (the daemon's, a node's) shares it. The port through `bound`.
int BindReusable(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int FreePort() {
  // The port stays held until this process ends: a port that was merely
  // free a moment ago could be taken by any other bind to port 0 on the
  // machine (a node, another test's daemon) before the daemon binds it, and
  // the daemon then ends with "bind: Address already in use".
  static std::mutex mu;
  static std::vector<int> held;  // closed when the process exits
  int port = 0;
  const int fd = BindReusable(0, &port);
  if (fd < 0) return 0;  // no port to offer: the daemon given it lets the system choose
  std::lock_guard lock(mu);
  held.push_back(fd);
  return port;
}

PortHold::PortHold(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((fd_ = BindReusable(port, nullptr)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

PortHold::~PortHold() {
  if (fd_ >= 0) ::close(fd_);
}

Daemon::Daemon(const DaemonOptions& options) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  // Room for minutes of a chatty daemon's log (a short-sleep daemon writes
  // several lines every 100 ms) while the test does something else: a full
  // pipe would stall the daemon's logging threads.
  (void)::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);  // the default 64 KiB is the fallback

  // Everything the child needs is built before the fork.
  const std::string path = options.path.empty() ? DaemonPath() : options.path;
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  // The daemon makes itself undumpable, and then only root may read its
  // /proc/<pid>/fd, which ListeningPorts needs: without root, it stays
  // dumpable unless the test chose.
  if (::geteuid() != 0 && !options.env.contains("QUENVAR_ALLOW_CORE_DUMPS")) {
    envStrings.push_back("QUENVAR_ALLOW_CORE_DUMPS=1");
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (options.stdioPeerGone) {
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    ::close(input[1]);   // the input is at its end
    ::close(output[0]);  // the output has no reader
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(options.stdioPeerGone ? input[0] : devnull, STDIN_FILENO);
    ::dup2(options.stdioPeerGone ? output[1] : devnull, STDOUT_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (options.stdioPeerGone) {
    ::close(input[0]);
    ::close(output[1]);
  }
  if (pid < 0) {
    ::close(pipeFds[0]);
    return;
  }
  pid_ = pid;
  stderrFd_ = pipeFds[0];
}

Daemon::~Daemon() {
  Stop();
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

void Daemon::CloseStderr() {
  while (ReadSome(std::chrono::milliseconds(0)) && stderrFd_ >= 0) {
    pollfd p{stderrFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
  stderrFd_ = -1;
}

bool Daemon::ReadSome(std::chrono::milliseconds timeout) {
  if (stderrFd_ < 0) return false;
  pollfd p{stderrFd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return ready == 0;  // nothing yet, but not the end
  char buf[4096];
  ssize_t n = ::read(stderrFd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(stderrFd_);
    stderrFd_ = -1;
    return false;
  }
  stderr_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Daemon::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForMessage(text, timeout).has_value();
}

std::optional<std::string> Daemon::WaitForMessage(const std::string& text,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only whole lines count.
    size_t end;
    while ((end = stderr_.find('\n', scanned_)) != std::string::npos) {
      std::string line = stderr_.substr(scanned_, end - scanned_);
      scanned_ = end + 1;
      if (line.find(text) != std::string::npos) {
        // "2026/12/22 15:04:05 file.cpp:42: message"
        size_t colon = line.find(": ");
        return colon == std::string::npos ? line : line.substr(colon + 2);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!ReadSome(std::min(left, std::chrono::milliseconds(100))) && stderrFd_ < 0) {
      return std::nullopt;
    }
  }
}

void Daemon::Reap(int options) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  if (::waitpid(pid_, &status, options) == pid_) {
    reaped_ = true;
    status_ = status;
  }
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stderrFd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    ReadSome(std::chrono::milliseconds(100));
  }
  while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
    Reap(WNOHANG);
    if (!reaped_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void Daemon::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  Reap(0);
  while (ReadSome(std::chrono::milliseconds(100))) {
  }
}

namespace {

// The messages of the lines of `text`, without their headers; with `files`,
// only those of lines logged from one of them.
std::vector<std::string> MessagesOf(const std::string& text,
                                    const std::set<std::string>* files = nullptr) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "2026/12/22 15:04:05 file.cpp:42: message": the file is the third word,
    // up to its line number.
    const size_t colon = line.find(": ");
    if (files) {
      const size_t fileAt = line.find(' ', line.find(' ') + 1) + 1;
      if (fileAt == 0 || colon == std::string::npos || colon < fileAt) continue;
      const std::string file = line.substr(fileAt, line.find(':', fileAt) - fileAt);
      if (!files->contains(file)) continue;
    }
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

}  // namespace

std::vector<std::string> Daemon::Messages() const {
  return MessagesOf(stderr_);
}

std::vector<std::string> Daemon::MessagesThroughMatch() const {
  return MessagesOf(stderr_.substr(0, scanned_));
}

std::vector<std::string> Daemon::MessagesThroughMatchFrom(
    const std::set<std::string>& files) const {
  return MessagesOf(stderr_.substr(0, scanned_), &files);
}

std::vector<int> Daemon::ListeningPorts() const {
  // The inodes of the daemon's sockets, then the listening entries of the
  // system's TCP tables that own one of them.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      char target[256];
      ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(dir);
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

std::vector<int> Daemon::WaitListening(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto ports = ListeningPorts();
    if (!ports.empty() || std::chrono::steady_clock::now() >= deadline) return ports;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace e2e
