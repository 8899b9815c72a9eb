// The client against a real development node (anvil), over each of its
// transports: framing, ids, error objects, null results and subscriptions as
// a real server produces them.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "rpc/client.h"

// Starts one anvil process for the whole suite and drives the client against it. The constructor
// of Anvil spawns the node, reads its address from its output and waits for the IPC socket, while
// a thread goes on draining the output until the process ends. A failed spawn or a missing address
// does not throw but leaves Running() false, which both tests assert before they use a URL. The
// variable declared here hands the test's own environment on to the node.
extern char** environ;

namespace rpc {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// An anvil process on a free port with an IPC socket, mining every 100 ms.
class Anvil {
 public:
  Anvil() {
    char dir[] = "/tmp/quenvar-anvil-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    ipc_ = dir_ + "/anvil.ipc";
    const char* src = std::getenv("QUENVAR_SOURCE_DIR");
    std::string bin = std::string(src ? src : ".") + "/node_modules/.bin/anvil";
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order added: the pipe must become its standard output
    // before the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::vector<std::string> args = {
        bin, "--port", "0", "--chain-id", "1337", "--ipc", ipc_.c_str(), "--block-time", "0.1"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The node must hold the only write end. With this copy open, reads would never see the end of
    // the output, and the join in the destructor would hang.
    close(out[1]);
    if (rc != 0) {
      // A failed spawn may leave any value in pid_; zero keeps the destructor from signalling a
      // process that is not ours.
      pid_ = 0;
      close(out[0]);
      return;
    }
    out_ = fdopen(out[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, out_) > 0) {
      std::string l(line);
      if (auto at = l.find("Listening on "); at != std::string::npos) {
        address_ = l.substr(at + 13);
        while (!address_.empty() && std::isspace(static_cast<unsigned char>(address_.back()))) {
          address_.pop_back();
        }
        break;
      }
    }
    free(line);
    // Keep reading so that the node never blocks on a full pipe.
    drain_ = std::thread([f = out_] {
      char buf[4096];
      while (fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
    // The socket file may appear later than the address, so it is given up to 200 waits of 10 ms,
    // about 2 s. Running() does not tell whether it came.
    for (int i = 0; i < 200 && !std::filesystem::exists(ipc_); ++i)
      std::this_thread::sleep_for(10ms);
  }

  // The order matters: the node's exit ends the output, which lets the draining thread finish, and
  // only then may the FILE it reads be closed.
  ~Anvil() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_) fclose(out_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Running() const { return pid_ > 0 && !address_.empty(); }
  std::string Http() const { return "http://" + address_; }
  std::string Ws() const { return "ws://" + address_; }
  const std::string& Ipc() const { return ipc_; }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  std::thread drain_;
  std::string dir_, ipc_, address_;
};

class NodeInterop : public ::testing::Test {
 protected:
  // Both tests share this node and its growing chain, so a test must not count on a certain block
  // number.
  static void SetUpTestSuite() { anvil_ = new Anvil(); }
  static void TearDownTestSuite() {
    delete anvil_;
    anvil_ = nullptr;
  }
  static Anvil* anvil_;

  std::vector<std::string> Urls() const { return {anvil_->Http(), anvil_->Ws(), anvil_->Ipc()}; }
};
Anvil* NodeInterop::anvil_ = nullptr;

TEST_F(NodeInterop, CallsOverEveryTransport) {
  ASSERT_TRUE(anvil_->Running()) << "anvil did not start (is node_modules installed?)";
  for (const auto& url : Urls()) {
    SCOPED_TRACE(url);
    auto dialed = Client::Dial(url);
    ASSERT_FALSE(dialed.err) << dialed.err.Message();
    auto client = dialed.value();
    // The chain id given at the start, in hex: 0x539 is 5*256 + 3*16 + 9 = 1337. The next call
    // expects the same number as decimal text.
    EXPECT_EQ(client->Call("eth_chainId", {}).value(), "0x539");
    EXPECT_EQ(client->Call("net_version", {}).value(), "1337");
    auto balance = client->Call(
        "eth_getBalance", json::array{"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266", "latest"});
    ASSERT_FALSE(balance.err) << balance.err.Message();
    EXPECT_EQ(balance.value(), "0x21e19e0c9bab2400000");  // 10000 ether
    // Unknown transaction: a present null result, not an error.
    auto receipt = client->Call(
        "eth_getTransactionReceipt",
        json::array{"0x0000000000000000000000000000000000000000000000000000000000000001"});
    ASSERT_FALSE(receipt.err) << receipt.err.Message();
    EXPECT_TRUE(receipt.value().is_null());
    // The node's error object becomes the error text.
    auto bad = client->Call("eth_sendRawTransaction", json::array{"0x00"});
    EXPECT_TRUE(bad.err);
    EXPECT_FALSE(bad.err.Message().empty());
    EXPECT_TRUE(client->Call("no_such_method", {}).err);
  }
}

TEST_F(NodeInterop, NewHeadsSubscription) {
  ASSERT_TRUE(anvil_->Running());
  for (const auto& url : {anvil_->Ws(), anvil_->Ipc()}) {
    SCOPED_TRACE(url);
    auto client = Client::Dial(url).value();
    ASSERT_TRUE(client);
    // The handler holds references to these three locals and may run while the test waits, so
    // numbers is touched only under mu.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> numbers;
    auto sub = client->Subscribe("eth", json::array{"newHeads"}, [&](const json::value& head) {
      std::lock_guard lock(mu);
      // Base 16 accepts the "0x" prefix: "0x1a" becomes 26.
      numbers.push_back(std::stoull(std::string(head.at("number").as_string()), nullptr, 16));
      cv.notify_all();
    });
    ASSERT_FALSE(sub.err) << sub.err.Message();
    {
      std::unique_lock lock(mu);
      // At a block every 100 ms, three heads take well under a second; the 10 s only bound a
      // failure.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return numbers.size() >= 3; }));
      // Each head must follow the one before, as in 5, 6, 7: a lost, repeated or reordered
      // notification breaks the run.
      for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    }
    // Called after the block above has released mu, so a handler waiting for the lock can still
    // finish.
    sub.value()->Unsubscribe();
    // Ending the subscription by choice must not show up as an error.
    EXPECT_FALSE(sub.value()->WaitError(0ms));
    // The client goes on serving calls.
    EXPECT_EQ(client->Call("eth_chainId", {}).value(), "0x539");
  }
}

}  // namespace
}  // namespace rpc
