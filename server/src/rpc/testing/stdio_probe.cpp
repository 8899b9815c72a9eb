// A process that speaks JSON-RPC over its standard input and output through
// the "stdio" transport, for the stdio test, which plays the node. It reports
// what it saw on standard error, one line each.

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/client.h"

namespace json = boost::json;

int main() {
  auto dialed =
      rpc::Client::Dial("stdio://", rpc::Options{.requestTimeout = std::chrono::seconds(10)});
  if (dialed.err) {
    std::fprintf(stderr, "dial %s\n", dialed.err.Message().c_str());
    return 1;
  }
  auto client = dialed.value();
  auto echo = client->Call("echo", json::array{"hello"});
  std::fprintf(stderr, "call %s\n",
               echo.err ? echo.err.Message().c_str() : json::serialize(echo.value()).c_str());

  std::mutex mu;
  std::vector<std::string> notes;
  auto sub = client->Subscribe("eth", json::array{"newHeads"}, [&](const json::value& v) {
    std::lock_guard lock(mu);
    notes.push_back(json::serialize(v));
  });
  if (sub.err) {
    std::fprintf(stderr, "subscribe %s\n", sub.err.Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "subscribed %s\n", sub.value()->Id().c_str());
  base::Error end = sub.value()->WaitError(std::chrono::seconds(10));
  {
    std::lock_guard lock(mu);
    for (const auto& n : notes) std::fprintf(stderr, "note %s\n", n.c_str());
  }
  std::fprintf(stderr, "end %s\n", end.Message().c_str());
  auto after = client->Call("echo", json::array{"after"});
  std::fprintf(stderr, "after %s\n", after.err.Message().c_str());
  return 0;
}
