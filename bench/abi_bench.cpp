// ABI codec figures: packing a relayCall, decoding a canRelay answer and a
// RelayAdded log, and the parts behind them (selector, ABI parse).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "eth/abi/abi.h"

namespace {

using namespace eth;
using namespace eth::abi;

// If the file cannot be opened, nothing is raised here: the text comes back empty and goes to
// ParseAbi as it is.
std::string HubAbiText() {
  std::ifstream in(QUENVAR_HUB_ABI_PATH);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parsed at the first call and kept for the life of the program, so references to its functions
// and events stay valid and later calls do not pay for the parse again.
const Abi& Hub() {
  static const Abi abi = ParseAbi(HubAbiText()).value();
  return abi;
}

Address Filled(uint8_t b) {
  std::array<uint8_t, 20> a;
  a.fill(b);
  return Address(a);
}

std::vector<Value> RelayCallArgs() {
  // The pattern repeats after 256 bytes. 600 is not a multiple of 32, so ABI encoding has to pad
  // the data to 19 words, 608 bytes.
  Bytes encoded_function(600);
  for (size_t i = 0; i < encoded_function.size(); ++i)
    encoded_function[i] = static_cast<uint8_t>(i);
  return {Filled(0x11),
          Filled(0x22),
          encoded_function,
          BigInt(70),
          FromDecimal("20000000000").value(),
          BigInt(1000000),
          BigInt(12345),
          Bytes(65, 0x1b),
          Bytes{}};
}

void BM_PackRelayCall(benchmark::State& state) {
  const Function& fn = *Hub().FindFunction("relayCall");
  const auto args = RelayCallArgs();
  size_t size = 0;
  for (auto _ : state) {
    auto data = Pack(fn, args);
    benchmark::DoNotOptimize(data.value().data());
    // The same arguments are packed on each pass, so the last size stands for all iterations in
    // the totals below.
    size = data.value().size();
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PackRelayCall);

void BM_Selector(benchmark::State& state) {
  const Function& fn = *Hub().FindFunction("relayCall");
  for (auto _ : state) benchmark::DoNotOptimize(fn.Selector());
}
BENCHMARK(BM_Selector);

void BM_Signature(benchmark::State& state) {
  const Function& fn = *Hub().FindFunction("relayCall");
  for (auto _ : state) benchmark::DoNotOptimize(fn.Signature());
}
BENCHMARK(BM_Signature);

void BM_UnpackCanRelayAnswer(benchmark::State& state) {
  const Function& fn = *Hub().FindFunction("canRelay");
  // status 0 and a 32-byte recipientContext: 4 words plus the context word.
  Bytes answer = EncodeArguments(fn.outputs, {BigInt(0), Bytes(32, 0xab)}).value();
  // The answer was encoded above from the function's own outputs, so the loop times decoding
  // alone.
  for (auto _ : state) {
    auto out = UnpackOutputs(fn, answer);
    benchmark::DoNotOptimize(out.value().values.data());
  }
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_UnpackCanRelayAnswer);

void BM_DecodeRelayAddedLog(benchmark::State& state) {
  const Event& ev = *Hub().FindEvent("RelayAdded");
  // EncodeLog makes both halves that DecodeLog needs, the topics and the data, before timing
  // starts.
  auto log = EncodeLog(ev, {Filled(0xaa), Filled(0xbb), BigInt(70),
                            FromDecimal("1000000000000000000").value(), BigInt(604800),
                            std::string("https://relay.example.org:8090/quenvar")})
                 .value();
  for (auto _ : state) {
    auto out = DecodeLog(ev, log.topics, log.data);
    benchmark::DoNotOptimize(out.value().values.data());
  }
}
BENCHMARK(BM_DecodeRelayAddedLog);

void BM_ParseHubAbi(benchmark::State& state) {
  // The file is read outside the loop. ParseAbi is called directly because Hub() parses only once.
  const std::string text = HubAbiText();
  for (auto _ : state) {
    auto abi = ParseAbi(text);
    benchmark::DoNotOptimize(abi.value().functions.data());
  }
}
BENCHMARK(BM_ParseHubAbi);

}  // namespace

BENCHMARK_MAIN();
