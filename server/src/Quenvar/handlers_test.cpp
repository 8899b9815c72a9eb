// The two routes on a real HTTP server on 127.0.0.1, over a relay engine
// double: status, headers, bodies and log lines as a client and an operator
// see them.

#include "Quenvar/handlers.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quenvar/state.h"
#include "Quenvar/testing/fake_relay.h"
#include "http/serve_mux.h"
#include "http/server.h"
#include "http/testing/loopback.h"
#include "librelay/relay_server/wire/relay_request_json.h"
#include "librelay/relay_server/wire/reply_json.h"
#include "utils/log.h"
#include "utils/testing/log_capture.h"

namespace quenvar {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The exact bytes the gate answers while `ready` is unset or `removed` is set. Tests compare whole
// bodies with it, so a change of wording or spacing in the reply shows up here.
constexpr const char* kNotReady = R"({"error":"Relay not staked and registered yet"})";
// Both routes must send this same list; only their Access-Control-Allow-Methods differ.
constexpr const char* kAllowHeaders =
    "Content-Type, Authorization, Content-Length, X-Requested-With";

// A reply taken apart by Send. Status stays 0 when no complete header block came back, which fails
// a status check instead of passing for an empty answer.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

// One request over a fresh connection ("Connection: close"), read to the end.
Reply Send(const std::string& port, const std::string& method, const std::string& target,
           const std::string& body = "", bool withLength = true) {
  Reply reply;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The length is given even for an empty body ("Content-Length: 0"); passing false for
  // `withLength` leaves the header out.
  if (withLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  const std::string raw = http::httptest::Exchange(std::stoi(port), req, 20);
  // The first blank line ends the headers; what follows is the body, taken as it came.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.body = raw.substr(end + 4);
  std::string head = raw.substr(0, end);
  // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three digits at 9 are
  // the status code.
  reply.status = std::stoi(head.substr(9, 3));
  // `pos` stands on the line break before a header, at first the one ending the status line. The
  // name therefore starts at pos + 2. For the last header `next` is npos, which makes substr take
  // the rest and then ends the loop.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    size_t colon = line.find(": ");
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return reply;
}

// Given in lower case, as /getaddr returns it; the log line of that route shows the same address
// in mixed case.
const eth::Address kRelay =
    eth::AddressFromJson("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed").value();

// A signed relay call as the engine would return it.
eth::Transaction SignedTx() {
  // The numbers reappear as hex quantities in the reply: gasPrice 1000000000 is 0x3b9aca00, gas
  // 200000 is 0x30d40 and v 27 is 0x1b. `value` is left at its default and is sent as 0x0.
  eth::Transaction tx;
  tx.nonce = 4;
  tx.gasPrice = 1'000'000'000;
  tx.gas = 200'000;
  tx.to = eth::AddressFromJson("0x00000000000000000000000000000000000000cc").value();
  tx.data = {0x40, 0x5c, 0xec, 0x67};
  tx.v = 27;
  tx.r = eth::FromQuantity("0xabc").value();
  tx.s = eth::FromQuantity("0x1").value();
  return tx;
}

// Runs both routes on a live server for each test. The test's thread acts as client and changes
// the relay double and the flags between requests, while the handlers run on the server's side and
// read the same state_. What the route reports is gathered in outcomes_.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_shared<testing::FakeRelay>();
    relay_->SetAddress(kRelay);
    // A request that reaches the engine unscripted gets an error.
    relay_->createRelayTransaction.Always(base::Error("no relay result set"));
    state_.relay = relay_;
    // Called while a request is served, not on the test's thread, so the list is written under the
    // mutex.
    RelayRouteObserver observe = [this](const RelayRouteOutcome& o) {
      std::lock_guard lock(outcomesMu_);
      outcomes_.push_back(o);
    };
    // Gate and route share one observer: the gate reports a refusal itself and otherwise leaves
    // the report to the route behind it, so a request adds one entry and not two.
    mux_.Handle("/relay", assureRelayReady(state_, relayHandler(state_, observe), observe));
    mux_.Handle("/getaddr", getEthAddrHandler(state_));
    http::ServerOptions options;
    // Port 0 has the system pick a free port, so test runs side by side do not collide. The number
    // is known only after Listen.
    options.addr = "127.0.0.1:0";
    options.handler = [this](http::ResponseWriter& w, const http::Request& r) {
      mux_.ServeHTTP(w, r);
    };
    server_ = std::make_unique<http::Server>(options);
    // An error converts to true, so ASSERT_FALSE means success. Listening before the thread starts
    // lets a client connect even if Serve has not begun yet.
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    serving_ = std::thread([this] {
      (void)server_->Serve(); /* ends with Close */
    });
  }
  void TearDown() override {
    // Close makes Serve return, which lets the join finish. The server is destroyed only after
    // that, since the thread still uses it until then.
    server_->Close();
    serving_.join();
    server_.reset();
  }

  // Ready, funded and priced: the gate lets requests through.
  void MakeReady() {
    // The values are chosen to be told apart in the log: balance 5 gives "Relay balance: 5", price
    // 7 gives "Relay received gasPrice:: 7".
    state_.ready = true;
    relay_->balance.Always(eth::BigInt(5));
    relay_->SetGasPrice(eth::BigInt(7));
  }

  // Checks the three cross-origin headers by position, so they must be sent first and in this
  // order, on refusals as well as on successes.
  static void ExpectRelayHeaders(const Reply& r) {
    EXPECT_EQ(r.status, 200);
    // Stops this helper before it indexes past the end. A fatal check leaves only the helper; the
    // calling test goes on.
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
    EXPECT_EQ(r.headers[1],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Headers", kAllowHeaders}));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Methods",
                                                                 "GET, POST, OPTIONS"}));
  }

  // Take returns the lines logged since the previous Take, which lets the tests below match the
  // log of one request exactly.
  utils::testing::LogCapture logs_;
  std::shared_ptr<testing::FakeRelay> relay_;
  // Declared before mux_ and server_, so it is destroyed after them; the handlers hold on to it by
  // reference.
  DaemonState state_;  // the handlers' relay handle and flags
  std::mutex outcomesMu_;
  std::vector<RelayRouteOutcome> outcomes_;  // what the route reported
  http::ServeMux mux_;
  std::unique_ptr<http::Server> server_;
  std::string port_;
  std::thread serving_;
};

TEST_F(RoutesTest, RelayRefusedWhileNotReadyWhateverTheMethod) {
  // The gate answers before the method is looked at, so even an OPTIONS request is refused here.
  for (const char* method : {"POST", "OPTIONS", "GET", "PUT"}) {
    Reply r = Send(port_, method, "/relay", "null");
    ExpectRelayHeaders(r);
    EXPECT_EQ(r.body, kNotReady) << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(
      logs_.Take(),
      ElementsAre("Relay not staked and registered yet", "Relay not staked and registered yet",
                  "Relay not staked and registered yet", "Relay not staked and registered yet"));
  // Removed counts as not ready even with `ready` set; the node is not asked.
  MakeReady();
  // With balance, price and `ready` all in order, `removed` alone must bring the refusal.
  state_.removed = true;
  EXPECT_EQ(Send(port_, "POST", "/relay", "null").body, kNotReady);
  EXPECT_EQ(relay_->Count("Balance"), 0);
  EXPECT_THAT(relay_->Requests(), IsEmpty());
}

// Each check of the gate in turn, with what it logs and answers.
TEST_F(RoutesTest, GateChecksBalanceThenGasPrice) {
  // Only the flag is set, not MakeReady, because each case brings its own balance and gas price.
  state_.ready = true;
  struct Case {
    base::Result<eth::BigInt> balance;
    eth::BigInt gasPrice;
    std::string body;
    std::vector<std::string> logs;
  };
  // The cases follow the order of the checks, each one getting a step further. The last passes
  // them all with values that must print in full: 0xde0b6b3a7640000 is 10^18, and 1 << 70 no
  // longer fits into 64 bits. Its body is empty because the request is a GET.
  const Case cases[] = {
      {base::Error("node said \"no\""), 7, R"({"error":"node said \"no\""})", {"node said \"no\""}},
      {eth::BigInt(0), 7, R"({"error":"Waiting for funding..."})", {"Waiting for funding..."}},
      {eth::BigInt(123),
       0,
       R"({"error":"Waiting for gasPrice..."})",
       {"Relay balance: 123", "Waiting for gasPrice..."}},
      {eth::FromQuantity("0xde0b6b3a7640000").value(),
       eth::BigInt(1) << 70,
       "",
       {"Relay balance: 1000000000000000000", "Relay received gasPrice:: 1180591620717411303424",
        "Handling relay request..."}},
  };
  for (const auto& c : cases) {
    relay_->balance.Always(c.balance);
    relay_->SetGasPrice(c.gasPrice);
    // A GET runs through the checks but never reaches the engine, which keeps the engine out of
    // this test.
    Reply r = Send(port_, "GET", "/relay");
    ExpectRelayHeaders(r);
    EXPECT_EQ(r.body, c.body);
    // The whole list is compared, so a check that ran on after a failed one would show as an extra
    // line.
    EXPECT_EQ(logs_.Take(), c.logs);
  }
}

TEST_F(RoutesTest, NonPostWhenReadyGetsAnEmptyReply) {
  MakeReady();
  // The body would fail to decode as a relay request, so an empty reply also shows that it is not
  // decoded for these methods.
  for (const char* method : {"OPTIONS", "GET", "DELETE"}) {
    Reply r = Send(port_, method, "/relay", "{\"GasPrice\":\"x\"}");
    ExpectRelayHeaders(r);
    EXPECT_EQ(r.body, "") << method;
    // An empty reply still states its length, but has no content type as there is no text to
    // label.
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_EQ(r.Header("Content-Type"), "<none>");
  }
  EXPECT_THAT(relay_->Requests(), IsEmpty());
  // Only GET and DELETE asked for the balance: a pre-flight costs the node
  // nothing, and passes even while the balance or the price is missing.
  EXPECT_EQ(relay_->Count("Balance"), 2);
  // Both checks would now refuse a POST or a GET. The pre-flight must still pass, and the count
  // stays at 2.
  relay_->balance.Always(eth::BigInt(0));
  relay_->SetGasPrice(0);
  Reply preflight = Send(port_, "OPTIONS", "/relay");
  ExpectRelayHeaders(preflight);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(relay_->Count("Balance"), 2);
}

TEST_F(RoutesTest, GetAddrBeforeAndAfterReadinessWhateverTheMethod) {
  // The price is 0 because nothing has set one yet. The address is written in lower case, and the
  // price is a bare JSON number, not a string.
  const std::string notReady =
      R"({"RelayServerAddress":"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed","MinGasPrice":0,"Ready":false,"Version":"0.4.0"})";
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    Reply r = Send(port_, method, "/getaddr", "{\"ignored\":1}");
    EXPECT_EQ(r.status, 200);
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[1].second, kAllowHeaders);
    // Unlike "/relay", the list names no POST, although the loop shows that a POST is answered the
    // same way.
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Methods",
                                                                 "GET, OPTIONS"}));
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, notReady) << method;
  }
  // The log has the address in its mixed-case checksum form, while the body above has it in lower
  // case.
  EXPECT_THAT(logs_.Take(), Contains("address 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed sent"));

  MakeReady();
  // 2 * 10^22 is beyond 64 bits (about 1.8 * 10^19), so the reply must carry the big integer with
  // all its digits, neither rounded nor in exponent form.
  relay_->SetGasPrice(eth::FromDecimal("20000000000000000000000").value());
  EXPECT_EQ(
      Send(port_, "GET", "/getaddr").body,
      R"({"RelayServerAddress":"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed","MinGasPrice":20000000000000000000000,"Ready":true,"Version":"0.4.0"})");
  // Removed by its owner: not ready, though the readiness task has not
  // cleared `ready`.
  state_.removed = true;
  EXPECT_THAT(Send(port_, "GET", "/getaddr").body, HasSubstr(R"("Ready":false,)"));
}

TEST_F(RoutesTest, NullBodyReachesTheEngineAsAnEmptyRequest) {
  MakeReady();
  // The scripted message holds quotes and a line break so that the escaping of the error reply is
  // tested along the way.
  relay_->createRelayTransaction.Always(
      base::Error("Wrong hub address.\nRelay server's hub address: \"0x1\""));
  Reply r = Send(port_, "POST", "/relay", "null");
  ExpectRelayHeaders(r);
  // The quote and the line break are escaped; the reply is valid JSON.
  EXPECT_EQ(r.body, R"({"error":"Wrong hub address.\nRelay server's hub address: \"0x1\""})");
  EXPECT_EQ(boost::json::parse(r.body).at("error").as_string(),
            "Wrong hub address.\nRelay server's hub address: \"0x1\"");
  ASSERT_EQ(relay_->Requests().size(), 1u);
  // The two requests are compared by their encoded form: JSON null must leave each encoded field
  // at its default.
  EXPECT_EQ(relay::EncodeRelayTransactionRequest(relay_->Requests()[0]),
            relay::EncodeRelayTransactionRequest({}));
  // The engine's message goes to the client only; the log closes with the fixed "Failed to relay".
  EXPECT_THAT(logs_.Take(), ElementsAre("Relay balance: 5", "Relay received gasPrice:: 7",
                                        "Handling relay request...", "Failed to relay"));
}

TEST_F(RoutesTest, DecodingFailuresNeverReachTheEngine) {
  MakeReady();
  struct Case {
    std::string body;
    std::string message;
  };
  // One case for each kind of failure: a string where a number belongs, no input at all, and an
  // address of 2 digits instead of 40.
  const Case cases[] = {
      {R"({"GasPrice":"100"})",
       "json: cannot unmarshal string into field GasPrice of type big integer"},
      {"", "json: unexpected end of JSON input"},
      {R"({"From":"0x12"})",
       "json: invalid address in field From: hex string has wrong length or no 0x prefix, want "
       "40 hex digits"},
  };
  for (const auto& c : cases) {
    Reply r = Send(port_, "POST", "/relay", c.body);
    ExpectRelayHeaders(r);
    EXPECT_EQ(r.body, relay::EncodeErrorReply(c.message));
    // Builds the body's bytes as the log prints them, in decimal and separated by spaces: "{}"
    // would give "[123 125]" and the empty body gives "[]". Reading them as unsigned char keeps
    // bytes above 127 from turning negative.
    std::string bytes = "[";
    for (unsigned char ch : c.body) bytes += (bytes.size() > 1 ? " " : "") + std::to_string(ch);
    bytes += "]";
    EXPECT_THAT(logs_.Take(), Contains("Invalid json " + bytes + " " + c.message));
  }
  EXPECT_THAT(relay_->Requests(), IsEmpty());
}

// The balance and gas price checks come before every other answer, also for
// a request that never reaches the engine or that the engine would refuse:
// the first failing check is the one answered, logged and reported.
TEST_F(RoutesTest, BalanceChecksComeBeforeEveryOtherRefusal) {
  state_.ready = true;
  std::string invalid;
  {
    relay::RelayTransactionRequest ignored;
    // The decoder's own message is taken as the expected text, so this test checks the order of
    // refusals and does not depend on the wording.
    invalid = relay::DecodeRelayTransactionRequest("[", ignored).Message();
  }
  // The lines of a request that passes both checks. They come before the failure's own line in the
  // last two cases.
  const std::vector<std::string> passed = {"Relay balance: 5", "Relay received gasPrice:: 7",
                                           "Handling relay request..."};
  struct Case {
    const char* name;
    base::Result<eth::BigInt> balance;
    eth::BigInt gasPrice;
    std::string body;  // "[" is malformed; "{}" reaches the engine, which refuses
    std::string reply;
    std::vector<std::string> logs;
    RelayRouteEnd end;
  };
  // Each of the three failing checks is paired with a malformed body and with one the engine would
  // refuse. The last two cases repeat both bodies with the checks passing, to show that those
  // refusals do appear once nothing comes before them. 91 is the byte value of "[".
  const Case cases[] = {
      {"zero balance, malformed",
       eth::BigInt(0),
       7,
       "[",
       "Waiting for funding...",
       {"Waiting for funding..."},
       RelayRouteEnd::kNoBalance},
      {"balance query failing, malformed",
       base::Error("node down"),
       7,
       "[",
       "node down",
       {"node down"},
       RelayRouteEnd::kBalanceQueryFailed},
      {"no gas price, malformed",
       eth::BigInt(5),
       0,
       "[",
       "Waiting for gasPrice...",
       {"Relay balance: 5", "Waiting for gasPrice..."},
       RelayRouteEnd::kNoGasPrice},
      {"zero balance, refused by the engine",
       eth::BigInt(0),
       7,
       "{}",
       "Waiting for funding...",
       {"Waiting for funding..."},
       RelayRouteEnd::kNoBalance},
      {"balance query failing, refused by the engine",
       base::Error("node down"),
       7,
       "{}",
       "node down",
       {"node down"},
       RelayRouteEnd::kBalanceQueryFailed},
      {"no gas price, refused by the engine",
       eth::BigInt(5),
       0,
       "{}",
       "Waiting for gasPrice...",
       {"Relay balance: 5", "Waiting for gasPrice..."},
       RelayRouteEnd::kNoGasPrice},
      {"funded and priced, malformed",
       eth::BigInt(5),
       7,
       "[",
       invalid,
       {passed[0], passed[1], passed[2], "Invalid json [91] " + invalid},
       RelayRouteEnd::kDecodingFailure},
      {"funded and priced, refused by the engine",
       eth::BigInt(5),
       7,
       "{}",
       "Wrong hub address.",
       {passed[0], passed[1], passed[2], "Failed to relay"},
       RelayRouteEnd::kEngineFailed},
  };
  // Scripted for all cases, so wherever a failing balance or price is expected in the reply, it
  // has to win over this refusal.
  relay_->createRelayTransaction.Always(
      base::Error(base::ErrorKind::kWrongHub, "Wrong hub address."));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->balance.Always(c.balance);
    relay_->SetGasPrice(c.gasPrice);
    {
      std::lock_guard lock(outcomesMu_);
      // The observer only appends, so the list is emptied before each request to make the count
      // below belong to one case.
      outcomes_.clear();
    }
    Reply r = Send(port_, "POST", "/relay", c.body);
    ExpectRelayHeaders(r);
    EXPECT_EQ(r.body, relay::EncodeErrorReply(c.reply));
    EXPECT_EQ(logs_.Take(), c.logs);
    std::lock_guard lock(outcomesMu_);
    // Fatal, because the next line reads the first entry. Two entries would mean that gate and
    // route both reported the same request.
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].end, c.end);
  }
  // The balance was asked once per request, by the route or through the
  // engine's gate.
  EXPECT_EQ(relay_->Count("Balance"), static_cast<int>(std::size(cases)));
}

TEST_F(RoutesTest, AcceptedRequestGetsTheSignedTransaction) {
  MakeReady();
  relay_->createRelayTransaction.Always(std::optional<eth::Transaction>(SignedTx()));
  // "relayfee" is not the field's own spelling and "unknown" is no field at all: names match
  // whatever their case, and unknown ones are skipped.
  Reply r = Send(port_, "POST", "/relay", R"({"GasPrice":100,"relayfee":12,"unknown":[1]})");
  ExpectRelayHeaders(r);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  // Pins field order and number format: quantities are hex without leading zeros, so nonce 4 is
  // "0x4". The hash is computed from the same transaction instead of being written out.
  EXPECT_EQ(r.body, R"({"nonce":"0x4","gasPrice":"0x3b9aca00","gas":"0x30d40",)"
                    R"("to":"0x00000000000000000000000000000000000000cc","value":"0x0",)"
                    R"("input":"0x405cec67","v":"0x1b","r":"0xabc","s":"0x1","hash":")" +
                        SignedTx().Hash().Hex() + R"("})");
  ASSERT_EQ(relay_->Requests().size(), 1u);
  EXPECT_EQ(relay_->Requests()[0].GasPrice, 100);
  EXPECT_EQ(relay_->Requests()[0].RelayFee, 12);
}

// A transaction sent but not recorded still counts as a failure for the
// client; so does a transaction that cannot be encoded.
TEST_F(RoutesTest, SentButUnrecordedOrUnencodableIsAnError) {
  MakeReady();
  // The result holds a transaction and an error at once; the error decides the reply and the
  // transaction is not shown.
  relay_->createRelayTransaction.Always(
      {std::optional<eth::Transaction>(SignedTx()), base::Error("store full")});
  EXPECT_EQ(Send(port_, "POST", "/relay", "{}").body, R"({"error":"store full"})");
  eth::Transaction bad = SignedTx();
  // A negative value has no encoding, so the failure arises after the engine has succeeded. It
  // still becomes an error object with status 200.
  bad.value = -1;
  relay_->createRelayTransaction.Always(std::optional<eth::Transaction>(bad));
  Reply r = Send(port_, "POST", "/relay", "{}");
  EXPECT_THAT(r.body, HasSubstr(R"({"error":"cannot encode the signed transaction: )"));
  EXPECT_EQ(r.status, 200);
}

TEST_F(RoutesTest, OtherPathsGetNotFound) {
  MakeReady();
  // Paths match whole and by case, so a trailing slash or a capital letter is enough to miss. The
  // cross-origin headers are missing because the routes set them, not the server.
  for (const char* path : {"/relay/x", "/relay/", "/getaddr/", "/", "/Relay"}) {
    Reply r = Send(port_, "POST", path, "null");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "<none>") << path;
  }
  EXPECT_THAT(relay_->Requests(), IsEmpty());
}

// Every way through the route reports its end once, the engine's error by
// its kind: the request metrics count by these reports, never by a reply.
TEST_F(RoutesTest, EachRequestReportsHowItEnded) {
  using base::ErrorKind;
  using E = RelayRouteEnd;
  const eth::Transaction tx = SignedTx();
  struct Case {
    bool ready;
    base::Result<eth::BigInt> balance;
    eth::BigInt gasPrice;
    const char* method;
    std::string body;
    // Left as {} in the cases that must end before the engine is called.
    testing::FakeRelay::TxResult engine;
    E end;
    // Stays kUnspecified unless the engine's error carries a kind, so the ends decided by the
    // route itself also expect kUnspecified.
    ErrorKind kind;
  };
  const Case cases[] = {
      {false, eth::BigInt(5), 7, "POST", "{}", {}, E::kNotReady, ErrorKind::kUnspecified},
      {true,
       base::Error("node down"),
       7,
       "POST",
       "{}",
       {},
       E::kBalanceQueryFailed,
       ErrorKind::kUnspecified},
      {true, eth::BigInt(0), 7, "POST", "{}", {}, E::kNoBalance, ErrorKind::kUnspecified},
      {true, eth::BigInt(5), 0, "POST", "{}", {}, E::kNoGasPrice, ErrorKind::kUnspecified},
      {true, eth::BigInt(5), 7, "OPTIONS", "", {}, E::kNotPost, ErrorKind::kUnspecified},
      {true, eth::BigInt(5), 7, "POST", "[", {}, E::kDecodingFailure, ErrorKind::kUnspecified},
      // The kind travels, whatever the text says.
      {true, eth::BigInt(5), 7, "POST", "{}", base::Error(ErrorKind::kUnacceptableFee, "any words"),
       E::kEngineFailed, ErrorKind::kUnacceptableFee},
      {true, eth::BigInt(5), 7, "POST", "{}", base::Error("Unacceptable fee"), E::kEngineFailed,
       ErrorKind::kUnspecified},
      {true,
       eth::BigInt(5),
       7,
       "POST",
       "{}",
       {std::optional<eth::Transaction>(tx), base::Error("store full")},
       E::kEngineFailed,
       ErrorKind::kUnspecified},
      {true, eth::BigInt(5), 7, "POST", "{}", std::optional<eth::Transaction>(tx), E::kRelayed,
       ErrorKind::kUnspecified},
      {true, eth::BigInt(5), 7, "POST", "{}", std::optional<eth::Transaction>(), E::kNoTransaction,
       ErrorKind::kUnspecified},
  };
  for (const auto& c : cases) {
    // Written directly because MakeReady would set the flag in the first case too, which has to
    // fail at the gate.
    state_.ready = c.ready;
    relay_->balance.Always(c.balance);
    relay_->SetGasPrice(c.gasPrice);
    relay_->createRelayTransaction.Always(c.engine);
    {
      std::lock_guard lock(outcomesMu_);
      outcomes_.clear();
    }
    (void)Send(port_, c.method, "/relay", c.body);
    std::lock_guard lock(outcomesMu_);
    ASSERT_EQ(outcomes_.size(), 1u) << static_cast<int>(c.end);
    EXPECT_EQ(outcomes_[0].end, c.end) << static_cast<int>(c.end);
    // An error with the text "Unacceptable fee" but no kind must stay kUnspecified, which shows
    // that the kind is not derived from the message.
    EXPECT_EQ(outcomes_[0].engineError, c.kind) << static_cast<int>(c.end);
  }
}

// Connections are served at once while the readiness flags change: every
// reply is one of the two consistent answers.
TEST_F(RoutesTest, ConcurrentRequestsWhileReadinessFlips) {
  MakeReady();
  relay_->createRelayTransaction.Always(std::optional<eth::Transaction>(SignedTx()));
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      // Only this thread writes the flag while the clients run, so reading and then negating it
      // loses no change.
      state_.ready = !state_.ready;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  // 8 clients with 20 rounds each send 160 requests to either route, many of them at the same
  // time.
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        Reply r = Send(port_, "POST", "/relay", "{}");
        // Either answer is right as the flag may change at any moment. A refusal must match whole;
        // a success is known by its hash field, which an error object lacks.
        if (r.status != 200 ||
            (r.body != kNotReady && r.body.find("\"hash\":\"0x") == std::string::npos)) {
          ++bad;
        }
        Reply a = Send(port_, "GET", "/getaddr");
        if (a.body.find("\"Ready\":") == std::string::npos) ++bad;
      }
    });
  }
  // The clients are joined first so that the flag keeps changing until their last request. The
  // flipper must end before `stop` goes out of scope, as it holds it by reference.
  for (auto& t : clients) t.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quenvar
