// The least CPU a relayed request can cost on this machine: one thread that
// makes only the system calls and the signature the work cannot do without,
// with nothing around them (no JSON, no HTTP parsing, no hand-over between
// threads, no timers). Per request: an epoll wait and the client's request
// read; three exchanges with a node over loopback TCP (the view calls'
// batch, the pending nonce, the send), the node a process of its own that
// answers each at once; the transaction signed (EIP-155) and saved in a
// synced pending store (the relay's own LevelDB store); six log lines
// written to a pipe that another process reads, as a service manager's
// journal does; and the reply. A second row hands the work to a thread of
// its own and back, as the relay's worker pool does; each further row
// leaves one part out, to show what that part costs. The daemon's own
// figures are routes_bench's; beside them these tell how much of its CPU
// the machine asks for anyway.
//
//   floor_bench [--requests N]   N measured requests per row (default 2000)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_chain.h"
#include "eth/hex.h"
#include "eth/private_key.h"
#include "eth/signer.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"

namespace {

// Sizes close to those of a relayed request on the development chain.
constexpr size_t kRequestBody = 1200;  // the client's relay request
constexpr size_t kNodeRequest = 2400;  // the node requests' bodies (the batch is the largest)
constexpr size_t kNodeAnswer = 700;
constexpr size_t kReplyBody = 1500;  // the signed transaction
constexpr int kNodeExchanges = 3;
constexpr int kLogLines = 6;
constexpr size_t kWarmUp = 100;

struct Mode {
  const char* name;
  bool sign = true, synced = true, log = true, node = true;
  // The work on a thread of its own, as the relay's worker pool has it: the
  // I/O thread hands each read request over (mutex and condition variable)
  // and gets it back by an eventfd in its epoll set.
  bool handOver = false;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "floor_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::string Message(std::string_view startLine, size_t bodyBytes) {
  std::string m(startLine);
  m += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(bodyBytes) +
       "\r\n\r\n";
  m.append(bodyBytes, 'x');
  return m;
}

// The length of the whole message at the front of `buf`, or 0 while it has
// not all come (the peers here are ours and frame every message by its
// Content-Length).
size_t WholeMessage(const std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const size_t field = buf.find("Content-Length: ");
  if (field == std::string::npos || field > end) return 0;
  const size_t total = end + 4 + std::strtoul(buf.c_str() + field + 16, nullptr, 10);
  return buf.size() >= total ? total : 0;
}

// Reads one message into `buf` (emptied first); a blocking socket. False at
// the end of the connection.
bool ReadBlocking(int fd, std::string& buf) {
  buf.clear();
  char chunk[16384];
  while (WholeMessage(buf) == 0) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one message from a non-blocking socket, waiting in poll as the
// relay's node client does; false at the end of the connection.
bool ReadPolling(int fd, std::string& buf) {
  buf.clear();
  char chunk[16384];
  while (WholeMessage(buf) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

int Listener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(fd, 4) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int Accept(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) Die("accept");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The node: answers every request on its one connection at once.
[[noreturn]] void RunNode(int listener) {
  const int fd = Accept(listener);
  const std::string answer = Message("HTTP/1.1 200 OK", kNodeAnswer);
  std::string buf;
  while (ReadBlocking(fd, buf)) {
    if (!SendAll(fd, answer)) break;
  }
  std::_Exit(0);
}

// The journal: reads the log pipe to its end.
[[noreturn]] void RunLogReader(int readEnd) {
  char chunk[65536];
  while (::read(readEnd, chunk, sizeof chunk) > 0) {
  }
  std::_Exit(0);
}

// The client: one request at a time, each after the last one's reply.
[[noreturn]] void RunClient(uint16_t port, size_t requests) {
  const int fd = Connect(port);
  const std::string request = Message("POST /relay HTTP/1.1\r\nHost: relay", kRequestBody);
  std::string buf;
  for (size_t i = 0; i < requests; ++i) {
    if (!SendAll(fd, request) || !ReadBlocking(fd, buf)) std::_Exit(1);
  }
  std::_Exit(0);
}

pid_t Fork(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    child();
    std::_Exit(0);
  }
  return pid;
}

struct Row {
  double userUs = 0, systemUs = 0, wallUs = 0;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

Row Run(const Mode& mode, size_t requests, const std::filesystem::path& scratch) {
  const size_t total = kWarmUp + requests;
  uint16_t nodePort = 0, relayPort = 0;
  const int nodeListener = Listener(nodePort);
  const int relayListener = Listener(relayPort);
  int logPipe[2];
  if (::pipe(logPipe) != 0) Die("pipe");

  // The children first, while this process has one thread.
  const pid_t node = Fork([&] { RunNode(nodeListener); });
  const pid_t journal = Fork([&] {
    ::close(logPipe[1]);
    RunLogReader(logPipe[0]);
  });
  const pid_t client = Fork([&] { RunClient(relayPort, total); });
  ::close(logPipe[0]);
  ::close(nodeListener);

  const int nodeFd = Connect(nodePort);
  const int clientFd = Accept(relayListener);
  ::close(relayListener);
  for (int fd : {nodeFd, clientFd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = clientFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, clientFd, &ev);

  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  auto store = txstore::NewLevelDbTxStore((scratch / "db").string(), nullptr, mode.synced).value();
  const auto key =
      eth::PrivateKey::FromBytes(
          eth::DecodeHexNoPrefix("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
              .value())
          .value();
  const eth::BigInt chainId = 1337;
  eth::Transaction unsigned_;
  unsigned_.gasPrice = 1000000000;
  unsigned_.gas = 1000000;
  unsigned_.to = eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
  unsigned_.data = eth::Bytes(420, 0xab);  // about the size of a relayCall's data
  const eth::Transaction presigned = eth::SignEip155(unsigned_, key, chainId).value();

  const std::string nodeRequest = Message("POST / HTTP/1.1\r\nHost: node", kNodeRequest);
  const std::string reply = Message("HTTP/1.1 200 OK", kReplyBody);
  const std::string logLine =
      "2026/12/26 07:30:00 relay_server.cpp:123: a log line of about the length of the "
      "relay's own, with a value or two 0x254d\n";
  std::string clientBuf, nodeBuf;

  // What the relay does between the request and the reply.
  const auto work = [&](size_t i) {
    if (mode.node) {
      for (int e = 0; e < kNodeExchanges; ++e) {
        if (!SendAll(nodeFd, nodeRequest) || !ReadPolling(nodeFd, nodeBuf)) Die("node");
      }
    }
    eth::Transaction tx = presigned;
    if (mode.sign) {
      eth::Transaction fresh = unsigned_;
      fresh.nonce = i;
      tx = eth::SignEip155(std::move(fresh), key, chainId).value();
    } else {
      tx.nonce = i;
    }
    if (auto err = store->SaveTransaction(tx)) {
      std::fprintf(stderr, "floor_bench: SaveTransaction: %s\n", err.Message().c_str());
      std::exit(1);
    }
    if (mode.log) {
      for (int l = 0; l < kLogLines; ++l) {
        if (::write(logPipe[1], logLine.data(), logLine.size()) < 0) Die("write");
      }
    }
  };

  // The worker thread, when the work is handed over.
  const int done = ::eventfd(0, EFD_NONBLOCK);
  if (done < 0) Die("eventfd");
  ev.data.fd = done;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, done, &ev);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> job;
  bool stop = false;
  std::thread worker;
  if (mode.handOver) {
    worker = std::thread([&] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return job || stop; });
        if (stop) return;
        const size_t i = *job;
        job.reset();
        lock.unlock();
        work(i);
        const uint64_t one = 1;
        if (::write(done, &one, sizeof one) < 0) Die("eventfd write");
        lock.lock();
      }
    });
  }

  rusage before{};
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < total; ++i) {
    if (i == kWarmUp) {
      ::getrusage(RUSAGE_SELF, &before);
      start = std::chrono::steady_clock::now();
    }
    clientBuf.clear();
    char chunk[16384];
    while (WholeMessage(clientBuf) == 0) {
      epoll_event got{};
      if (::epoll_wait(ep, &got, 1, -1) < 0 && errno != EINTR) Die("epoll_wait");
      for (;;) {
        const ssize_t n = ::recv(clientFd, chunk, sizeof chunk, 0);
        if (n > 0) {
          clientBuf.append(chunk, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) Die("the client left");
        break;
      }
    }
    if (mode.handOver) {
      {
        std::lock_guard lock(mu);
        job = i;
      }
      cv.notify_one();
      for (uint64_t count = 0; ::read(done, &count, sizeof count) != sizeof count;) {
        epoll_event got{};
        if (::epoll_wait(ep, &got, 1, -1) < 0 && errno != EINTR) Die("epoll_wait");
      }
    } else {
      work(i);
    }
    if (!SendAll(clientFd, reply)) Die("reply");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (worker.joinable()) {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_one();
    worker.join();
  }
  ::close(done);
  ::close(clientFd);
  ::close(nodeFd);
  ::close(logPipe[1]);
  ::close(ep);
  for (pid_t pid : {client, node, journal}) ::waitpid(pid, nullptr, 0);
  (void)store->Close();  // a scratch store, removed next
  std::filesystem::remove_all(scratch);

  const double n = static_cast<double>(requests);
  Row r;
  r.userUs = (Seconds(after.ru_utime) - Seconds(before.ru_utime)) * 1e6 / n;
  r.systemUs = (Seconds(after.ru_stime) - Seconds(before.ru_stime)) * 1e6 / n;
  r.wallUs = wall * 1e6 / n;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = bench::RequestsFlag(argc, argv, 2000);
  const char* base = std::getenv("QUENVAR_BENCH_DIR");
  const std::filesystem::path scratch =
      std::filesystem::path(base ? base : QUENVAR_BENCH_DEFAULT_DIR) /
      ("floor-bench-" + std::to_string(::getpid()));
  Mode all{"all of it"};
  Mode noSign{"without the signature"};
  noSign.sign = false;
  Mode unsynced{"store unsynced"};
  unsynced.synced = false;
  Mode noLog{"without the log lines"};
  noLog.log = false;
  Mode noNode{"without the node exchanges"};
  noNode.node = false;
  Mode handOver{"all, handed to a worker thread"};
  handOver.handOver = true;
  std::printf("%-30s %8s %8s %8s %8s\n", "per request", "user us", "sys us", "total", "wall us");
  for (const Mode& m : {all, handOver, noSign, unsynced, noLog, noNode}) {
    const Row r = Run(m, n, scratch);
    std::printf("%-30s %8.1f %8.1f %8.1f %8.1f\n", m.name, r.userUs, r.systemUs,
                r.userUs + r.systemUs, r.wallUs);
  }
  return 0;
}
