/*
 * Runs a probe program as a child process with pipes for its standard streams, and plays the node
 * at the other end. The test reads each JSON-RPC request as a line from the child's output, writes
 * answers and notifications to its input, then closes that input and compares the child's standard
 * error with an exact report. The steps follow the protocol's order: an answer is written only
 * after its request was read, and the report is drained before the child is reaped.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace rpc {
namespace {

// Writes all of `text` to `fd`.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A failed ASSERT returns from this helper only; the test itself runs on.
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Keeps the newline, and gives an empty string at end of input or on a read error. The buffer is
// getline's own allocation, so it is freed either way.
std::string ReadLine(FILE* f) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, f);
  std::string out = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
  free(line);
  return out;
}

// Plays the node for a child process that dials "stdio://".
TEST(Stdio, SpeaksOverStandardInputAndOutput) {
  int toChild[2], fromChild[2], childErr[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  ASSERT_EQ(pipe(childErr), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_adddup2(&fa, childErr[1], 2);
  // Runs after the dup2 actions. A child that kept toChild[1] would hold its own input open and
  // never see it end.
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], childErr[0], childErr[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  char probe[] = QUENVAR_RPC_STDIO_PROBE;
  char* argv[] = {probe, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, probe, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While childErr[1] stayed open here, the read loop below would never reach end of file.
  close(toChild[0]);
  close(fromChild[1]);
  close(childErr[1]);
  FILE* requests = fdopen(fromChild[0], "r");

  // Each request is one line; answers go back without separators, cut
  // across writes.
  EXPECT_EQ(ReadLine(requests), R"({"jsonrpc":"2.0","id":1,"method":"echo","params":["hello"]})"
                                "\n");
  // The cut falls inside the key "result", so the child has to join two pieces before it can parse
  // the answer.
  WriteAll(toChild[1], R"({"jsonrpc":"2.0","id":1,"re)");
  usleep(20000);
  WriteAll(toChild[1], R"(sult":"hello"})");
  EXPECT_EQ(ReadLine(requests),
            R"({"jsonrpc":"2.0","id":2,"method":"eth_subscribe","params":["newHeads"]})"
            "\n");
  WriteAll(
      toChild[1],
      R"({"jsonrpc":"2.0","id":2,"result":"0xs1"})"
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0xs1","result":1}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0xs1","result":2}})");
  close(toChild[1]);  // end of input: the stream ends

  std::string report;
  char buf[4096];
  // Drained before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(childErr[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  fclose(requests);
  close(childErr[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_EQ(report,
            "call \"hello\"\n"
            "subscribed 0xs1\n"
            "note 1\n"
            "note 2\n"
            "end connection lost: End of file\n"
            "after connection lost: End of file\n");
}

}  // namespace
}  // namespace rpc
