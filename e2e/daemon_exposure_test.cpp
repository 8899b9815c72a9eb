// What leaves the real daemon on the development chain, with a counting
// proxy (e2e/ops_rpc_proxy.js) in front of its node at a hosted node's kind
// of URL, "/v3/<key>" with credentials: a client cannot forge a log line,
// cannot make the log grow by more than a few KiB per request, cannot make
// the node answer a balance query per request, and nothing the relay says
// or logs names the node's key, also while the node resets every connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "e2e/ops_e2e.h"
#include "http/testing/loopback.h"

namespace e2e::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "SECRET-API-KEY-123";
constexpr const char* kPassword = "SECRET-PASSWORD-456";
// The header of a made-up log line, smuggled in after a line break.
constexpr const char* kForged = "2026/12/25 21:00:00 main.cpp:1: FORGED";

std::string Post(int port, const std::string& path, const std::string& body) {
  return http::httptest::Exchange(port,
                                  "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                      "Content-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body,
                                  30);
}

std::string Options(int port) {
  return http::httptest::Exchange(
      port, "OPTIONS /relay HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30);
}

// Sends a body of its own that does not decode and waits for its "Invalid
// json" line, so that everything logged before it has been read.
void Flush(AdminDaemon& d) {
  static int round = 0;
  const std::string marker = "flush" + std::to_string(++round);
  std::string bytes;
  for (char c : marker) bytes += (bytes.empty() ? "[" : " ") + std::to_string(int(c));
  (void)Post(d.Port(), "/relay", marker);
  EXPECT_TRUE(d.Process().WaitForLine("Invalid json " + bytes + "]")) << d.Process().Stderr();
}

::testing::AssertionResult OnlyLineEndsAmongControlBytes(const std::string& log) {
  for (size_t i = 0; i < log.size(); ++i) {
    auto b = static_cast<unsigned char>(log[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) {
      return ::testing::AssertionFailure()
             << "byte " << int(b) << " at " << i << ": " << log.substr(i > 80 ? i - 80 : 0, 160);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(DaemonExposure, NoSecretNoForgedLineNoAmplification) {
  auto info = testutil::DevchainInfo();
  ASSERT_FALSE(info.err) << info.err.Message();
  const json::object& chain = info.value();
  FaultProxy proxy(Str(chain, "rpcUrl"));
  ASSERT_FALSE(proxy.Url().empty()) << "the proxy did not start";
  const std::string proxyHostPort = proxy.Url().substr(std::string("http://").size());
  const std::string nodeUrl = "http://quenvar:" + std::string(kPassword) + "@" + proxyHostPort +
                              "/v3/" + kKey + "?apikey=" + kKey + "#" + kKey;
  auto accounts = testutil::NewFundedAccounts(Str(chain, "rpcUrl"), 1);
  ASSERT_FALSE(accounts.err) << accounts.err.Message();
  const std::string ownerKey = accounts.value()[0].privateKey;

  AdminDaemon d(nodeUrl, Str(chain, "hub"));
  const std::string relay = d.Address();
  ASSERT_FALSE(relay.empty()) << d.Process().Stderr();
  Owner({{"op", "stake"}, {"info", chain}, {"ownerKey", ownerKey}, {"relay", relay}});
  Owner({{"op", "fund"},
         {"info", chain},
         {"ownerKey", ownerKey},
         {"relay", relay},
         {"wei", "2000000000000000000"}});
  json::value addr;
  ASSERT_TRUE(WaitFor([&] {
    HttpReply r = Http(d.Url(), "GET", "/getaddr");
    if (r.status != 200) return false;
    addr = json::parse(r.body);
    return addr.at("Ready").as_bool();
  })) << d.Process().Stderr();
  // Ten times the price read: other tests' calls on the shared chain raise
  // what the node suggests, and so the relay's price, from one block to the
  // next; the request is to reach the hub, not to be refused for its price.
  const std::string price = std::to_string(10 * addr.at("MinGasPrice").to_number<uint64_t>());

  // A request the hub refuses (canRelay: no valid signature) whose
  // EncodedFunction carries a line break, a made-up log line, escape bytes
  // and invalid UTF-8.
  const std::string forged =
      R"({"EncodedFunction":"0x12\n)" + std::string(kForged) +
      R"( \u001b[2J\u001b[31mrelay stopped\r\u0000\u009b","RelayHubAddress":")" +
      Str(chain, "hub") + R"(","To":")" + Str(chain, "recipient") +
      R"(","From":"0x1111111111111111111111111111111111111111","RelayFee":70,"GasPrice":)" + price +
      R"(,"GasLimit":100000,"RelayMaxNonce":1000000,"RecipientNonce":0})";
  const std::string refused = Post(d.Port(), "/relay", forged);
  EXPECT_THAT(refused, HasSubstr("canRelay() view function returned error code=")) << refused;
  Flush(d);
  for (const std::string& line : d.Process().Messages()) {
    EXPECT_THAT(line, Not(StartsWith(kForged)));
  }
  EXPECT_THAT(d.Process().Stderr(), Not(HasSubstr("\n" + std::string(kForged))));
  EXPECT_THAT(d.Process().Stderr(), HasSubstr("0x12\\n" + std::string(kForged)));
  EXPECT_TRUE(OnlyLineEndsAmongControlBytes(d.Process().Stderr()));

  // Twenty invalid bodies just under the 1 MiB body limit.
  const size_t logBefore = d.Process().Stderr().size();
  const std::string invalid(1'000'000, 'x');
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(Post(d.Port(), "/relay", invalid), HasSubstr(R"({"error":)"));
  }
  Flush(d);
  const size_t logGrowth = d.Process().Stderr().size() - logBefore;
  EXPECT_LE(logGrowth, 2u << 20);
  std::printf("20 invalid bodies of 1,000,000 bytes added %zu bytes to the log\n", logGrowth);

  // A burst of pre-flights and requests: the balance answer is shared.
  const int balanceBefore = proxy.Count("eth_getBalance");
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; i < 1000; i += 16) {
        const std::string reply = i % 2 ? Options(d.Port()) : Post(d.Port(), "/relay", "{}");
        if (reply.starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
      }
    });
  }
  const auto burstStart = std::chrono::steady_clock::now();
  for (auto& c : clients) c.join();
  const double burstSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count();
  const int balanceQueries = proxy.Count("eth_getBalance") - balanceBefore;
  EXPECT_EQ(answered.load(), 1000);
  EXPECT_LE(balanceQueries, 10) << "in " << burstSeconds << " s";
  std::printf("500 OPTIONS + 500 /relay in %.2f s cost %d balance queries\n", burstSeconds,
              balanceQueries);

  // The node now resets every connection: the errors name it by scheme,
  // host and port only.
  proxy.Reset(true);
  std::string texts;
  for (int i = 0; i < 30; ++i) {
    texts += Post(d.Port(), "/relay", "{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(d.Process().WaitForLine("Post \"http://" + proxyHostPort + "\": "))
      << d.Process().Stderr();
  texts += Http(d.Url(), "GET", "/getaddr").body;
  texts += d.Admin("/metrics").body;
  texts += d.Admin("/readyz").body;
  texts += d.Admin("/healthz").body;
  // Not ready any more (its tasks fail), so no flush request: read what
  // came in the next second.
  (void)d.Process().WaitForLine("a line that never comes", std::chrono::seconds(1));
  texts += d.Process().Stderr();
  for (const char* secret : {kKey, kPassword, "/v3/", "apikey"}) {
    EXPECT_THAT(texts, Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(d.Process().Running());
}

}  // namespace
}  // namespace e2e::ops
