// Requests per second of one rpc::Client, one thread and 16 threads, over
// http (kept-alive connections), ws and ipc, to the fake JSON-RPC server on
// loopback (one server thread answers everything, so the figures are for
// client, transport and server together); the time of one 8 MiB answer (an
// eth_getLogs-sized result); the memory of the largest answers; and the
// speed of the message code alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/client.h"
#include "rpc/json_stream.h"
#include "rpc/jsonrpc.h"
#include "rpc/testing/fake_server.h"

namespace {
namespace json = boost::json;
using rpc::testing::FakeServer;
using rpc::testing::Reply;
using rpc::testing::Transport;

struct Setup {
  std::unique_ptr<FakeServer> server;
  std::shared_ptr<rpc::Client> client;
};

// One server and client per transport for the whole run.
Setup& For(Transport t) {
  static Setup setups[5];
  Setup& s = setups[static_cast<int>(t)];
  if (!s.server) {
    s.server = std::make_unique<FakeServer>(t);
    s.server->On("eth_getTransactionCount",
                 [](const json::array&) { return Reply::Result("0x1f4"); });
    static const json::value big = json::string(8 << 20, 'a');
    s.server->On("big", [](const json::array&) { return Reply::Result(big); });
    s.client = rpc::Client::Dial(s.server->Url()).value();
  }
  return s;
}

void Calls(benchmark::State& state, Transport t) {
  auto client = For(t).client;
  const json::array params{"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "pending"};
  for (auto _ : state) {
    auto r = client->Call("eth_getTransactionCount", params);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(Calls, http, Transport::kHttp)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK_CAPTURE(Calls, ws, Transport::kWebSocket)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK_CAPTURE(Calls, ipc, Transport::kIpc)->UseRealTime()->Threads(1)->Threads(16);

void BigAnswer(benchmark::State& state, Transport t) {
  auto client = For(t).client;
  for (auto _ : state) {
    auto r = client->Call("big", {});
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * (8 << 20));
}
BENCHMARK_CAPTURE(BigAnswer, http, Transport::kHttp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BigAnswer, ws, Transport::kWebSocket)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BigAnswer, ipc, Transport::kIpc)->UseRealTime()->Unit(benchmark::kMillisecond);

// The memory one answer takes while it is parsed, under the client's
// default budget (rpc::Options::maxAnswerMemory), for answers just under the
// default length cap (maxMessageBytes): the largest log answer the client
// accepts, and an answer of tiny array elements, which the budget refuses;
// "unbounded" shows what the latter would take without a budget. Counters
// are in MiB; "peak" counts the parser's stack and the value together.
std::string AnswerText(bool tiny, size_t bytes) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"result":[)";
  const std::string log =
      R"({"address":"0x8320fe7702b96808f7bbc0d4a888ed1468216cfd","topics":["0xd78a0cb8bb633d06981248b816e7bd33c2a35a6089241d099fa519e361cab902","0x0000000000000000000000005aaeb6053f3e94c9b9a09f33669435e7ef1beaed"],"data":"0x00000000000000000000000000000000000000000000000000000000000000200000000000000000000000000000000000000000000000000000000000000016687474703a2f2f72656c61792e6578616d706c652f","blockNumber":"0x1b4","transactionHash":"0xdf829c5a142f1fccd7d8216c5785ac562ff41e2dcfdf5785ac562ff41e2dcf00","transactionIndex":"0x0","blockHash":"0x8216c5785ac562ff41e2dcfdf5785ac562ff41e2dcfdf829c5a142f1fccd7d","logIndex":"0x0","removed":false})";
  const std::string& item = tiny ? std::string("0") : log;
  text.reserve(bytes);
  text += item;
  while (text.size() + item.size() + 3 < bytes) (text += ',') += item;
  return text + "]}";
}

void AnswerMemory(benchmark::State& state, bool tiny, bool bounded) {
  const rpc::Options defaults;
  const std::string text = AnswerText(tiny, defaults.maxMessageBytes);
  const size_t budget = bounded ? defaults.maxAnswerMemory : SIZE_MAX;
  auto peak = std::make_shared<std::atomic<size_t>>(0);
  bool refused = false;
  for (auto _ : state) {
    auto v = rpc::ParseJson(text, budget, peak);
    refused = static_cast<bool>(v.err);
    benchmark::DoNotOptimize(v);
  }
  constexpr double kMiB = 1 << 20;
  state.counters["text_MiB"] = static_cast<double>(text.size()) / kMiB;
  state.counters["peak_MiB"] = static_cast<double>(peak->load()) / kMiB;
  state.counters["refused"] = refused;
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK_CAPTURE(AnswerMemory, logs, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AnswerMemory, tiny, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AnswerMemory, tiny_unbounded, true, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The answers a relayed request gets, parsed as the client parses them: the
// pending nonce, a sent transaction's hash, and the batch of the balance and
// four view calls. "peak_bytes" is what the largest of them holds at once.
void SmallAnswers(benchmark::State& state) {
  const std::string word = "0x" + std::string(64, '0');
  std::string batch = "[";
  for (int id = 1; id <= 5; ++id) {
    if (id > 1) batch += ',';
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")" + word + "\"}";
  }
  batch += "]";
  const std::string texts[] = {R"({"jsonrpc":"2.0","id":6,"result":"0x1f4"})",
                               R"({"jsonrpc":"2.0","id":7,"result":")" + word + "\"}", batch};
  const rpc::Options defaults;
  auto peak = std::make_shared<std::atomic<size_t>>(0);
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto v = rpc::ParseJson(text, defaults.maxAnswerMemory, peak);
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["peak_bytes"] = static_cast<double>(peak->load());
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(SmallAnswers);

// Request text and answer sorting without any transport.
void EncodeAndClassify(benchmark::State& state) {
  const json::array params{"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "pending"};
  const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":"0x1f4"})";
  for (auto _ : state) {
    std::string req = rpc::EncodeRequest(7, "eth_getTransactionCount", params);
    benchmark::DoNotOptimize(req);
    auto m = rpc::ClassifyMessage(json::parse(answer));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeAndClassify);

// Splitting a stream of log-sized messages, as ipc reads them.
void StreamSplitting(benchmark::State& state) {
  std::string one =
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x9ce59a13059e417087c02d3236a0b1cc","result":{"address":"0x8320fe7702b96808f7bbc0d4a888ed1468216cfd","topics":["0xd78a0cb8bb633d06981248b816e7bd33c2a35a6089241d099fa519e361cab902"],"data":"0x0000000000000000000000000000000000000000000000000000000000000001","blockNumber":"0x1b4","transactionHash":"0xdf829c5a142f1fccd7d8216c5785ac562ff41e2dcfdf5785ac562ff41e2dcf","transactionIndex":"0x0","blockHash":"0x8216c5785ac562ff41e2dcfdf5785ac562ff41e2dcfdf829c5a142f1fccd7d","logIndex":"0x0","removed":false}}})";
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += one;
  for (auto _ : state) {
    rpc::JsonStreamSplitter s(1 << 20);
    size_t n = 0;
    for (size_t at = 0; at < stream.size(); at += 65536) {
      if (auto err =
              s.Feed(std::string_view(stream).substr(at, 65536), [&](json::value) { ++n; })) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(StreamSplitting);

}  // namespace

BENCHMARK_MAIN();
