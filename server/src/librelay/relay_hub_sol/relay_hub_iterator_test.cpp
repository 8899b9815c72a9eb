// The event iterators and watches of the hub binding: order of delivery,
// the streaming/drained/failed states, that neither starts a thread, and
// that a watch never makes the backend's thread wait. Run under
// ThreadSanitizer too (label concurrency).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/testing/fake_backend.h"
#include "eth/abi/encode.h"
#include "librelay/relay_hub_sol/relay_hub.h"

namespace relayhub {
namespace {

using bind::testing::FakeBackend;
using namespace std::chrono_literals;

const eth::Address kHub = eth::Address::RightAligned(eth::Bytes{0xc0, 0xde});
const eth::Address kRelay = eth::Address::RightAligned(eth::Bytes{0x0e, 0x1a, 0x70});

/// The threads of this process, from /proc.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class IteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = NewIRelayHub(kHub, client_);
    ASSERT_TRUE(hub.ok()) << hub.err.Message();
    hub_ = hub.value();
    // A first thread makes runtimes start their helpers (ThreadSanitizer's
    // background thread) before the count is taken. The kernel may list it
    // a while after its join: the count is taken once it has left /proc, or
    // the baseline would count it and never be seen again.
    pid_t first = 0;
    std::thread([&first] { first = ::gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(first);
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(1ms);
    }
    baseline_threads_ = ThreadCount();
  }

  const eth::abi::Event& Ev(std::string_view name) const {
    return *hub_->IRelayHubFilterer::contract->abi().FindEvent(name);
  }
  /// An Unstaked log of kRelay with stake `i` in block `i`.
  eth::Log Unstaked(uint64_t i) const {
    auto enc = eth::abi::EncodeLog(Ev("Unstaked"), {kRelay, eth::BigInt(i)});
    EXPECT_TRUE(enc.ok());
    eth::Log log;
    log.address = kHub;
    log.topics = enc.value().topics;
    log.data = enc.value().data;
    log.blockNumber = i;
    log.index = i;
    return log;
  }
  std::vector<eth::Log> UnstakedLogs(size_t n) const {
    std::vector<eth::Log> logs;
    for (size_t i = 0; i < n; ++i) logs.push_back(Unstaked(i));
    return logs;
  }
  void AnswerLogs(std::vector<eth::Log> logs) {
    client_->filter_logs = [logs](const eth::FilterQuery&) {
      return base::Result<std::vector<eth::Log>>(logs);
    };
  }
  /// Iterators and watches start no thread: the count is the baseline.
  void ExpectNoThreadStarted() const { EXPECT_EQ(ThreadCount(), baseline_threads_); }
  /// After threads of the test's own were joined: the kernel may list a
  /// joined thread a little longer, so the count may take a while to settle.
  void ExpectJoinedThreadsGone() const {
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (ThreadCount() != baseline_threads_ && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ThreadCount(), baseline_threads_);
  }

  std::shared_ptr<FakeBackend> client_ = std::make_shared<FakeBackend>();
  std::shared_ptr<IRelayHub> hub_;
  int baseline_threads_ = 0;
};

TEST_F(IteratorTest, ZeroLogs) {
  auto it = hub_->FilterUnstaked({}, {kRelay});
  ASSERT_TRUE(it.ok()) << it.err.Message();
  EXPECT_FALSE(it.value()->Event);
  EXPECT_FALSE(it.value()->Next());
  EXPECT_FALSE(it.value()->Error());
  EXPECT_FALSE(it.value()->Event);
  EXPECT_FALSE(it.value()->Next());  // drained stays drained
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, TwoHundredLogsInOrder) {
  AnswerLogs(UnstakedLogs(200));
  auto it = hub_->FilterUnstaked({}, {kRelay});
  ASSERT_TRUE(it.ok()) << it.err.Message();
  uint64_t n = 0;
  while (it.value()->Next()) {
    ASSERT_TRUE(it.value()->Event);
    EXPECT_EQ(it.value()->Event->Relay, kRelay);
    EXPECT_EQ(it.value()->Event->Stake, n);
    EXPECT_EQ(it.value()->Event->Raw.blockNumber, n);
    EXPECT_EQ(it.value()->Event->Raw.address, kHub);
    ++n;
  }
  EXPECT_EQ(n, 200u);
  EXPECT_FALSE(it.value()->Error());
  EXPECT_EQ(it.value()->Event->Stake, 199);  // the last record stays
  it.value().reset();
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, LogThatDoesNotDecodeFailsTheIterator) {
  for (size_t count : {4u, 200u}) {  // fewer and more logs than a queue's default room
    SCOPED_TRACE(count);
    const size_t bad_at = count / 2 + 1;
    auto logs = UnstakedLogs(count);
    logs[bad_at].topics.pop_back();  // the relay topic is missing
    AnswerLogs(logs);
    auto it = hub_->FilterUnstaked({}, {kRelay});
    ASSERT_TRUE(it.ok());
    size_t n = 0;
    while (it.value()->Next()) ++n;
    EXPECT_EQ(n, bad_at);
    ASSERT_TRUE(it.value()->Error());
    EXPECT_EQ(it.value()->Error().Message(), "topic/field count mismatch");
    EXPECT_FALSE(it.value()->Next());  // failed stays failed, though good logs follow
    EXPECT_EQ(it.value()->Event->Stake, bad_at - 1);
    it.value().reset();
    ExpectNoThreadStarted();
  }
}

TEST_F(IteratorTest, CloseEndsTheDeliveryEarly) {
  AnswerLogs(UnstakedLogs(200));
  auto it = hub_->FilterUnstaked({}, {kRelay});
  ASSERT_TRUE(it.ok());
  ASSERT_TRUE(it.value()->Next());
  it.value()->Close();
  ExpectNoThreadStarted();
  // The query's logs were all queued when it was answered: what was queued
  // before the close is still handed out, in order.
  uint64_t n = 1;
  while (it.value()->Next()) {
    EXPECT_EQ(it.value()->Event->Stake, n);
    ++n;
  }
  EXPECT_EQ(n, 200u);
  EXPECT_FALSE(it.value()->Error());
  it.value()->Close();  // again: nothing happens
  EXPECT_FALSE(it.value()->Next());
}

TEST_F(IteratorTest, DroppedIteratorLeavesNoDeliveryWaiting) {
  AnswerLogs(UnstakedLogs(200));
  {
    auto unread = hub_->FilterUnstaked({}, {kRelay});
    ASSERT_TRUE(unread.ok());
    auto half_read = hub_->FilterUnstaked({}, {kRelay});
    ASSERT_TRUE(half_read.ok());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(half_read.value()->Next());
    ExpectNoThreadStarted();  // no delivery waits for room
  }
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, ManyThreadsShareOneBinding) {
  AnswerLogs(UnstakedLogs(200));
  std::vector<uint64_t> counts(8, 0);
  std::vector<int> in_order(8, 1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      auto it = hub_->FilterUnstaked({}, {kRelay});
      if (!it.ok()) return;
      while (it.value()->Next()) {
        if (it.value()->Event->Stake != counts[t]) in_order[t] = 0;
        ++counts[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < counts.size(); ++t) {
    EXPECT_EQ(counts[t], 200u) << t;
    EXPECT_TRUE(in_order[t]) << t;
  }
  EXPECT_EQ(client_->Count("FilterLogs"), counts.size());
  ExpectJoinedThreadsGone();
}

// ---------------------------------------------------------------------------
// Watches

TEST_F(IteratorTest, WatchOverHttpFailsWithTheBackendsError) {
  client_->subscribe_error = base::Error("notifications not supported");
  auto sink = std::make_shared<bind::Queue<IRelayHubRelayAdded>>();
  auto sub = hub_->WatchRelayAdded({}, sink, {kRelay}, {});
  EXPECT_EQ(sub.err.Message(), "notifications not supported");
  EXPECT_FALSE(sub.ok());  // no subscription is made
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, WatchDeliversDecodedLogsUntilUnsubscribed) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  const eth::FilterQuery& q = client_->queries.at(0);
  EXPECT_FALSE(q.fromBlock);  // from now on
  EXPECT_EQ(q.topics.size(), 2u);

  for (uint64_t i = 0; i < 5; ++i) client_->log_sink(Unstaked(i));
  for (uint64_t i = 0; i < 5; ++i) {
    auto rec = sink->PopFor({}, 5s);
    ASSERT_TRUE(rec) << i;
    EXPECT_EQ(rec->Stake, i);
    EXPECT_EQ(rec->Raw.blockNumber, i);
  }
  EXPECT_FALSE(sub.value()->Ended());
  sub.value()->Unsubscribe();
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_FALSE(sub.value()->WaitError(0ms));
  EXPECT_TRUE(client_->subscription->Unsubscribed());
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, WatchStartsAtTheGivenBlock) {
  bind::WatchOptions opts;
  opts.Start = 5;
  auto sink = std::make_shared<bind::Queue<IRelayHubStaked>>();
  auto sub = hub_->WatchStaked(opts, sink, {});
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(client_->queries.at(0).fromBlock, eth::BigInt(5));
  EXPECT_THAT(client_->queries.at(0).addresses, ::testing::ElementsAre(kHub));
}

TEST_F(IteratorTest, WatchEndsWithTheBackendsFailure) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok());
  client_->log_sink(Unstaked(1));
  client_->subscription->Fail(base::Error("websocket: close 1006"));
  EXPECT_EQ(sub.value()->WaitError(5s).Message(), "websocket: close 1006");
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_TRUE(client_->subscription->Unsubscribed());
  auto rec = sink->TryPop();  // the log that came before the failure
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Stake, 1);
  sub.value()->Unsubscribe();
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, WatchEndsWithADecodingError) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok());
  eth::Log bad = Unstaked(2);
  bad.topics.push_back(eth::Hash());
  client_->log_sink(bad);
  EXPECT_EQ(sub.value()->WaitError(5s).Message(), "topic/field count mismatch");
  EXPECT_TRUE(client_->subscription->Unsubscribed());
  EXPECT_EQ(sink->Size(), 0u);
  sub.value().reset();
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, FullSinkFailsTheWatchInsteadOfMakingTheBackendWait) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>(1);
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok());
  // On the backend's thread (here the test's own): none of these waits for
  // the sink's reader, which takes nothing.
  for (uint64_t i = 0; i < 3; ++i) client_->log_sink(Unstaked(i));
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_EQ(sub.value()->WaitError(0ms).Message(), "watch: sink full");
  EXPECT_TRUE(client_->subscription->Unsubscribed());
  EXPECT_EQ(sink->Size(), 1u);
  EXPECT_EQ(sink->TryPop()->Stake, 0);
  client_->log_sink(Unstaked(3));  // after the end: dropped
  EXPECT_EQ(sink->Size(), 0u);
  sub.value()->Unsubscribe();
  EXPECT_EQ(sub.value()->WaitError(0ms).Message(), "watch: sink full");  // the first end counts
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, SinkClosedByItsReaderEndsTheWatchWithoutError) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok());
  client_->log_sink(Unstaked(0));
  (void)sink->Close();  // the reader is done
  client_->log_sink(Unstaked(1));
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_FALSE(sub.value()->WaitError(0ms));
  EXPECT_TRUE(client_->subscription->Unsubscribed());
  EXPECT_EQ(sink->TryPop()->Stake, 0);
  EXPECT_FALSE(sink->TryPop());
}

TEST_F(IteratorTest, DroppedWatchUnsubscribesAndIgnoresLateLogs) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  std::vector<std::string> ends;
  {
    auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
    ASSERT_TRUE(sub.ok());
    sub.value()->OnEnd([&](const base::Error& e) { ends.push_back("ended:" + e.Message()); });
    client_->log_sink(Unstaked(0));
  }
  EXPECT_TRUE(client_->subscription->Unsubscribed());
  EXPECT_EQ(ends, std::vector<std::string>{"ended:"});
  client_->log_sink(Unstaked(1));  // a late log of a backend that already ended
  EXPECT_EQ(sink->Size(), 1u);
  ExpectNoThreadStarted();
}

TEST_F(IteratorTest, WatchFedFromManyThreadsWhileUnsubscribing) {
  // Logs come on another thread while the test unsubscribes: the records
  // that reached the sink are in order, and none arrives after the end.
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>(10000);
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok());
  auto feed = client_->log_sink;
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (uint64_t i = 0; !stop && i < 5000; ++i) feed(Unstaked(i));
  });
  while (sink->Size() < 10) std::this_thread::yield();
  sub.value()->Unsubscribe();
  const size_t at_end = sink->Size();
  stop = true;
  feeder.join();
  // Unsubscribe waited for a record being handed on: none came after it.
  EXPECT_EQ(sink->Size(), at_end);
  uint64_t expect = 0;
  while (auto rec = sink->TryPop()) EXPECT_EQ(rec->Stake, expect++);
  ExpectJoinedThreadsGone();
}

}  // namespace
}  // namespace relayhub
