// The generator on a sample ABI with the types and names that the hub's ABI
// lacks; the binding compiles only when keywords and unnamed parameters were
// renamed, and the tests check what each member packs and unpacks.

#include "sample_binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/node_oracle.h"
#include "contract/testing/fake_backend.h"
#include "eth/abi/decode.h"
#include "eth/abi/encode.h"
#include "eth/keccak.h"

namespace sample {
namespace {

using bind::testing::FakeBackend;
using ::testing::ElementsAre;

const eth::Address kContract = eth::Address::RightAligned(eth::Bytes{0x5a});
const eth::Address kWho = eth::Address::RightAligned(eth::Bytes{0x77});

// Binds the generated class to a fake backend that records calls and queries. Each test gets a new
// fixture, so element 0 of a record is that test's own first request.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewISample(kContract, client_);
    // A fatal failure here keeps the test body from running, so no test uses an unset sample_.
    ASSERT_TRUE(s.ok()) << s.err.Message();
    sample_ = s.value();
  }
  // The caller, transactor and filterer parts each have a member named contract, so the base must
  // be spelled out to pick one.
  const eth::abi::Abi& Abi() const { return sample_->ISampleCaller::contract->abi(); }
  // Encodes the values by the function's declared outputs and makes them the reply to every later
  // contract call, whatever its message. The lambda copies the encoded result because it outlives
  // this method.
  void Answer(std::string_view fn, const std::vector<eth::abi::Value>& values) {
    auto b = eth::abi::EncodeArguments(Abi().FindFunction(fn)->outputs, values);
    ASSERT_TRUE(b.ok()) << b.err.Message();
    client_->call_contract = [b](const eth::CallMsg&, const FakeBackend::Block&) {
      return base::Result<eth::Bytes>(b.value());
    };
  }

  std::shared_ptr<FakeBackend> client_ = std::make_shared<FakeBackend>();
  std::shared_ptr<ISample> sample_;
};

TEST_F(SampleTest, AbiTextKeepsEveryByteOfTheFile) {
  std::ifstream in(testutil::SourceDir() + "/tools/abigen/testdata/sample.abi.json",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that could not be opened also leaves the stream empty, so this stops the test before a
  // misleading comparison.
  ASSERT_FALSE(ss.str().empty());
  EXPECT_EQ(ISampleAbiJson, ss.str());
}

TEST_F(SampleTest, UnnamedOutputsBecomeArgFields) {
  Answer("balance", {eth::BigInt(7), true});
  auto r = sample_->Balance({}, kWho);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  uint64_t arg0 = r.value().Arg0;
  bool arg1 = r.value().Arg1;
  EXPECT_EQ(arg0, 7u);
  EXPECT_TRUE(arg1);
  // Decoding the recorded call data shows that the argument was really packed, which the canned
  // reply alone could not show.
  auto call = eth::abi::UnpackCall(*Abi().FindFunction("balance"), client_->call_msgs.at(0).data);
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(std::get<eth::Address>(call.value().values[0]), kWho);
}

TEST_F(SampleTest, FixedBytesAndBytesRoundTrip) {
  std::array<uint8_t, 32> tag{};
  // Different first and last bytes would reveal a tag that came back reversed or shifted.
  tag[0] = 0xee;
  tag[31] = 0x01;
  Answer("echo", {eth::Bytes{1, 2, 3}, true, eth::abi::BytesN{eth::Bytes(tag.begin(), tag.end())}});
  auto r = sample_->Echo({}, eth::Bytes{9});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value().OutValue, (eth::Bytes{1, 2, 3}));
  EXPECT_TRUE(r.value().Flag);
  EXPECT_EQ(r.value().Tag, tag);
}

TEST_F(SampleTest, KeywordNamedInputsArePackedInOrder) {
  bind::TransactOptions opts;
  opts.From = kWho;
  opts.Nonce = eth::BigInt(0);
  opts.GasPrice = eth::BigInt(1);
  opts.GasLimit = 50000;
  opts.Value = eth::BigInt(3);
  // The signer hands the transaction back unchanged, so the value and data checked below are what
  // the binding built.
  opts.Signer = [](eth::SigningScheme, const eth::Address&, eth::Transaction tx) {
    return base::Result<eth::Transaction>(tx);
  };
  std::array<uint8_t, 32> word{};
  word[5] = 0x55;
  // 65535 is the largest uint16_t, so all 16 bits must survive the packing.
  auto tx = sample_->Swap(opts, word, uint16_t{65535}, "text");
  ASSERT_TRUE(tx.ok()) << tx.err.Message();
  EXPECT_EQ(tx.value().value, 3);
  auto call = eth::abi::UnpackCall(*Abi().FindFunction("swap"), tx.value().data);
  ASSERT_TRUE(call.ok()) << call.err.Message();
  EXPECT_EQ(std::get<eth::abi::BytesN>(call.value().values[0]).bytes,
            eth::Bytes(word.begin(), word.end()));
  EXPECT_EQ(std::get<eth::BigInt>(call.value().values[1]), 65535);
  EXPECT_EQ(std::get<std::string>(call.value().values[2]), "text");
}

TEST_F(SampleTest, IndexedTextsAreKnownByTheirHash) {
  const eth::abi::Event& tagged = *Abi().FindEvent("Tagged");
  auto enc = eth::abi::EncodeLog(tagged, {std::string("hello"), kWho, eth::BigInt(42)});
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  eth::Log log;
  log.topics = enc.value().topics;
  log.data = enc.value().data;
  auto ev = sample_->ParseTagged(log);
  ASSERT_TRUE(ev.ok()) << ev.err.Message();
  // An indexed string is stored in the log as its Keccak hash, so the text itself cannot be
  // recovered and the field is compared with the hash.
  EXPECT_EQ(ev.value().Label, eth::Keccak256("hello"));
  EXPECT_EQ(ev.value().Who, kWho);
  uint32_t amount = ev.value().Amount;
  EXPECT_EQ(amount, 42u);

  // The filter takes the plain text and hashes it. The topics are by position: the event's own
  // topic, the label's hash, then an empty list for the address, which leaves it unrestricted.
  auto it = sample_->FilterTagged({}, {"hello"}, {});
  ASSERT_TRUE(it.ok());
  EXPECT_THAT(client_->queries.at(0).topics,
              ElementsAre(ElementsAre(tagged.Topic()), ElementsAre(eth::Keccak256("hello")),
                          ElementsAre()));
}

TEST_F(SampleTest, AnonymousEventsHaveNoTopicZero) {
  auto enc = eth::abi::EncodeLog(*Abi().FindEvent("Anonymous"), {eth::BigInt(5)});
  ASSERT_TRUE(enc.ok());
  eth::Log log;
  // The log gets data but no topics, since an anonymous event carries no signature hash to
  // recognise it by.
  log.data = enc.value().data;
  auto ev = sample_->ParseAnonymous(log);
  ASSERT_TRUE(ev.ok()) << ev.err.Message();
  EXPECT_EQ(ev.value().X, 5);
  client_->filter_logs = [log](const eth::FilterQuery&) {
    return base::Result<std::vector<eth::Log>>(std::vector<eth::Log>{log, log});
  };
  auto it = sample_->FilterAnonymous({});
  ASSERT_TRUE(it.ok());
  // With no signature topic and no indexed argument to filter on, the query has no topic positions
  // at all.
  EXPECT_TRUE(client_->queries.at(0).topics.empty());
  int n = 0;
  while (it.value()->Next()) ++n;
  // The backend returned the same log twice, and the iterator must yield both copies.
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace sample
