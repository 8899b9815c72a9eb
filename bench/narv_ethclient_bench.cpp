// Requests per second of the node client: PendingNonceAt and CallContract,
// one thread and 16 threads sharing one client.
//
//   *_FakeHttp   over HTTP to the fake JSON-RPC server on loopback (one
//                server thread answers everything): client, HTTP and server.
//   *_InProcess  over a stand-in JSON-RPC client that answers at once: the
//                cost of building the parameters and decoding the answer.
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "eth/address.h"
#include "eth/chain_types.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "rpc/client.h"
#include "rpc/testing/fake_server.h"

namespace {
namespace json = boost::json;
using rpc::testing::FakeServer;
using rpc::testing::Reply;

const eth::Address kAccount =
    eth::Address::FromHex("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
const eth::Address kHub =
    eth::Address::FromHex("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();

// A canRelay-sized call (4 + 10 words + dynamic data) and a two-word answer.
eth::CallMsg HubCall() {
  eth::CallMsg msg;
  msg.from = kAccount;
  msg.to = kHub;
  msg.data.assign(4 + 32 * 16, 0xab);
  return msg;
}
const json::value kCallAnswer = json::string("0x" + std::string(128, '0'));
const json::value kNonceAnswer = json::string("0x1f4");

/// Answers every call at once, as a node with no latency would.
class InstantRpc final : public rpc::Client {
 public:
  base::Result<json::value> Call(std::string_view method, json::array) override {
    return method == "eth_call" ? kCallAnswer : kNonceAnswer;
  }
  base::Result<std::shared_ptr<rpc::Subscription>> Subscribe(std::string_view, json::array,
                                                             NotificationFn,
                                                             StreamErrorFn) override {
    return base::Error("notifications not supported");
  }
};

struct FakeNode {
  FakeNode() {
    server.On("eth_getTransactionCount",
              [](const json::array&) { return Reply::Result(kNonceAnswer); });
    server.On("eth_call", [](const json::array&) { return Reply::Result(kCallAnswer); });
    client = ethclient::NewEthClient(server.Url(), 1000000000).value();
  }
  FakeServer server;
  std::shared_ptr<ethclient::IClient> client;
};

ethclient::IClient& FakeHttpClient() {
  static FakeNode node;
  return *node.client;
}

ethclient::IClient& InProcessClient() {
  static ethclient::NarvClient client(std::make_shared<InstantRpc>(), 1000000000);
  return client;
}

template <ethclient::IClient& (*Client)()>
void BM_PendingNonceAt(benchmark::State& state) {
  ethclient::IClient& c = Client();
  for (auto _ : state) {
    auto n = c.PendingNonceAt(kAccount);
    if (!n.ok()) state.SkipWithError(n.err.Message().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

template <ethclient::IClient& (*Client)()>
void BM_CallContract(benchmark::State& state) {
  ethclient::IClient& c = Client();
  const eth::CallMsg msg = HubCall();
  for (auto _ : state) {
    auto data = c.CallContract(msg, std::nullopt);
    if (!data.ok()) state.SkipWithError(data.err.Message().c_str());
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PendingNonceAt<FakeHttpClient>)
    ->Name("PendingNonceAt_FakeHttp")
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_CallContract<FakeHttpClient>)
    ->Name("CallContract_FakeHttp")
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_PendingNonceAt<InProcessClient>)
    ->Name("PendingNonceAt_InProcess")
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_CallContract<InProcessClient>)
    ->Name("CallContract_InProcess")
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
