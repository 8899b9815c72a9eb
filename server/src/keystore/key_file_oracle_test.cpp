// Key files checked against an independent implementation (ethers 6), both
// ways, plus PBKDF2 files built with Node's crypto.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/testing/node_oracle.h"
#include "eth/hex.h"
#include "keystore/key_file.h"

namespace keystore {
namespace {

// Each test sends this script one request object whose member selects the operation: "decrypt" is
// answered under "decrypted", "scrypt" and "pbkdf2" under their own names. Replies are matched to
// keys by index, so both sides must keep the order of kPassphrases.
constexpr const char* kScript = "server/src/base/testing/oracle/keystore.js";

// Pass phrases worth a comparison: empty (the daemon's default), ASCII, and
// UTF-8 that is already in NFKC form (ethers normalises, we take bytes).
const std::vector<std::string> kPassphrases = {"", "correct horse battery staple",
                                               "p\xc3\xa4sswort \xe2\x9c\x93"};

// The text carries a 0x prefix. The script's privateKey values are compared with it as plain
// strings, so prefix and letter case both count.
std::string SecretHex(const eth::PrivateKey& k) {
  return eth::Hex(k.Secret());
}

TEST(KeyFileOracle, EthersDecryptsOurFiles) {
  boost::json::array decrypt;
  std::vector<eth::PrivateKey> keys;
  for (const auto& pass : kPassphrases) {
    keys.push_back(eth::PrivateKey::Generate().value());
    // The parameters are left at their defaults, so ethers is tried on the same cost settings that
    // new files get.
    auto json = EncryptKey(keys.back(), pass);  // n = 4096, r = 8, p = 6
    ASSERT_TRUE(json.ok()) << json.err.Message();
    decrypt.push_back(boost::json::object{{"json", json.value()}, {"password", pass}});
  }
  auto out = testutil::RunNodeOracle(kScript, boost::json::object{{"decrypt", decrypt}});
  ASSERT_TRUE(out.ok()) << out.err.Message();
  const auto& got = out.value().at("decrypted").as_array();
  // The sizes must agree before the loop, which indexes got by the positions in keys.
  ASSERT_EQ(got.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // The comparison is case sensitive, so it checks the mixed-case checksum as well as the
    // address.
    EXPECT_EQ(got[i].at("address").as_string(), eth::Checksum(keys[i].ToAddress())) << i;
    EXPECT_EQ(got[i].at("privateKey").as_string(), SecretHex(keys[i])) << i;
  }
}

TEST(KeyFileOracle, WeDecryptEthersScryptFiles) {
  boost::json::array scrypt;
  std::vector<eth::PrivateKey> keys;
  for (const auto& pass : kPassphrases) {
    keys.push_back(eth::PrivateKey::Generate().value());
    scrypt.push_back(
        boost::json::object{{"privateKey", SecretHex(keys.back())}, {"password", pass}});
  }
  auto out = testutil::RunNodeOracle(kScript, boost::json::object{{"scrypt", scrypt}});
  ASSERT_TRUE(out.ok()) << out.err.Message();
  const auto& files = out.value().at("scrypt").as_array();
  ASSERT_EQ(files.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string json(files[i].as_string());
    auto key = DecryptKey(json, kPassphrases[i]);
    ASSERT_TRUE(key.ok()) << key.err.Message() << "\n" << json;
    EXPECT_EQ(SecretHex(key.value()), SecretHex(keys[i]));
    // The address is read without a pass phrase, from the plain member that ethers wrote.
    EXPECT_EQ(KeyFileAddress(json).value(), keys[i].ToAddress());
    // Appending a letter makes a wrong pass phrase even for the empty entry, which becomes "x".
    EXPECT_EQ(DecryptKey(json, kPassphrases[i] + "x").err.Message(), kWrongPassphrase);
  }
}

TEST(KeyFileOracle, WeDecryptPbkdf2Files) {
  boost::json::array pbkdf2;
  std::vector<eth::PrivateKey> keys;
  for (const auto& pass : kPassphrases) {
    keys.push_back(eth::PrivateKey::Generate().value());
    pbkdf2.push_back(boost::json::object{
        {"privateKey", SecretHex(keys.back())}, {"password", pass}, {"c", 10000}});
  }
  // A file whose plain text is no valid key (zero), without an address.
  pbkdf2.push_back(boost::json::object{
      {"privateKey", eth::Hex(eth::Bytes(32, 0))}, {"password", "zero"}, {"c", 2}});
  auto out = testutil::RunNodeOracle(kScript, boost::json::object{{"pbkdf2", pbkdf2}});
  ASSERT_TRUE(out.ok()) << out.err.Message();
  const auto& files = out.value().at("pbkdf2").as_array();
  // One file more than there are keys: the zero-key file comes last and has no entry in keys, so
  // the loop stops before it.
  ASSERT_EQ(files.size(), keys.size() + 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string json(files[i].as_string());
    auto key = DecryptKey(json, kPassphrases[i]);
    ASSERT_TRUE(key.ok()) << key.err.Message() << "\n" << json;
    EXPECT_EQ(SecretHex(key.value()), SecretHex(keys[i]));
    EXPECT_EQ(DecryptKey(json, "wrong").err.Message(), kWrongPassphrase);
  }
  // The pass phrase is right here, so the error must come from the decrypted value and not read as
  // a wrong pass phrase. Zero lies outside the valid range for a secp256k1 key, which starts at 1.
  auto zero = DecryptKey(std::string(files.back().as_string()), "zero");
  ASSERT_FALSE(zero.ok());
  EXPECT_THAT(zero.err.Message(), ::testing::HasSubstr("holds no valid secp256k1 key"));
}

}  // namespace
}  // namespace keystore
