/*
 * Relays loopback TCP connections to one target port and holds each chunk for a set delay. An
 * acceptor thread pairs each client with its own connection to the target, then starts a thread
 * that runs two Pipes, one per direction. Each Pipe reads on one thread and writes on another, so
 * a live pair uses four threads. The delay and the request count are atomics shared by the
 * connections, and the descriptors stay open until the destructor has joined their threads.
 */
#include "bench/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {
namespace {
using Clock = std::chrono::steady_clock;

// Bytes read at one moment, due to leave at `due`.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of one connection: a reader that stamps what it reads and
// a writer that passes each chunk on when it is due.
class Pipe {
 public:
  Pipe(int from, int to, const std::atomic<int>* delayMs, std::atomic<uint64_t>* requests)
      : from_(from), to_(to), delayMs_(delayMs), requests_(requests) {}

  void Run() {
    std::thread writer([this] { Write(); });
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      // The length test keeps bytes left in buf by an earlier read from matching. The counter is
      // null for the answers' direction.
      if (requests_ && n >= 5 && std::memcmp(buf, "POST ", 5) == 0) ++*requests_;
      std::lock_guard lock(mu_);
      const std::chrono::milliseconds delay(delayMs_->load());
      // The due time is fixed at reading, so delays overlap: at 50 ms, chunks read at 0 and 10 ms
      // leave at 50 and 60 ms.
      queue_.push_back({Clock::now() + delay, std::string(buf, static_cast<size_t>(n))});
      cv_.notify_one();
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_one();
    }
    // The writer must drain the queue before the shutdown below, or bytes still held would be
    // lost.
    writer.join();
    ::shutdown(to_, SHUT_WR);
  }

 private:
  void Write() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
        // An ended pipe with chunks left goes on sending; only an empty queue stops the writer.
        if (queue_.empty()) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      // The lock is free by now, so the reader can go on queueing during the sleep.
      std::this_thread::sleep_until(c.due);
      size_t sent = 0;
      while (sent < c.bytes.size()) {
        ssize_t n = ::send(to_, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
  }

  const int from_, to_;
  const std::atomic<int>* const delayMs_;
  std::atomic<uint64_t>* const requests_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  bool ended_ = false;
};

// Binds to port 0, so the system picks a free port, which getsockname then reads back.
int Listener(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    *port = 0;  // nothing listens: the measurement's requests fail and say so
    return fd;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without this, small writes could wait for an acknowledgement and add to the set delay.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

struct DelayProxy::Impl {
  uint16_t target = 0;
  uint16_t port = 0;
  int listener = -1;
  std::atomic<int> delayMs{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> conns;
  std::vector<int> fds;

  void Accept() {
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      // The destructor's shutdown of the listener makes accept return, which ends this thread.
      if (client < 0 || stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      int server = ConnectTo(target);
      if (server < 0) {
        ::close(client);
        continue;
      }
      NoDelay(client);
      NoDelay(server);
      std::lock_guard lock(mu);
      fds.push_back(client);
      fds.push_back(server);
      conns.emplace_back([this, client, server] {
        Pipe up(client, server, &delayMs, &requests);
        Pipe down(server, client, &delayMs, nullptr);
        // Both pipes live on this thread's stack, so both runs must end before it returns.
        std::thread back([&] { down.Run(); });
        up.Run();
        back.join();
      });
    }
  }
};

DelayProxy::DelayProxy(uint16_t targetPort) : impl_(std::make_shared<Impl>()) {
  impl_->target = targetPort;
  impl_->listener = Listener(&impl_->port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

DelayProxy::~DelayProxy() {
  impl_->stopping = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  // Once the acceptor is joined, no connection can be added while the lists are walked.
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::lock_guard lock(impl_->mu);
  // Shutdown wakes the blocked reads; closing waits for the joins so that no thread uses a reused
  // descriptor number.
  for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : impl_->conns) t.join();
  for (int fd : impl_->fds) ::close(fd);
}

uint16_t DelayProxy::Port() const {
  return impl_->port;
}

void DelayProxy::SetDelay(std::chrono::milliseconds delay) {
  impl_->delayMs = static_cast<int>(delay.count());
}

uint64_t DelayProxy::Requests() const {
  return impl_->requests.load();
}

}  // namespace bench
