/*
 * Checks encryption, decryption, address lookup and the limits on key derivation within one
 * process. The table tests encrypt one fixed key, parse the result into a JSON tree, apply a
 * single edit to a copy, serialize it and pass it to DecryptKey, then compare the recovered key or
 * part of the error message. They use the cheap kFast parameters, so that many derivations stay
 * quick; the default parameters appear where they are themselves under test. Published vectors tie
 * the format to files made elsewhere.
 */
#include "keystore/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <functional>
#include <regex>
#include <set>

#include "eth/hex.h"
#include "keystore/kdf.h"
#include "keystore/random.h"

namespace keystore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPass = "s3cret-Phrase";
// In order n, r, p and dklen. Scrypt needs 128 * n * r bytes, here 128 * 16 * 1 = 2048, against
// 128 * 4096 * 8 = 4 MiB for the defaults. The limit tests below depend on these exact numbers.
constexpr ScryptParams kFast{16, 1, 1, 32};

// EXPECT_TRUE records a failure without leaving the function, since ASSERT macros need a void
// return type. Pass only literals that decode to a valid key.
eth::PrivateKey KeyFromHex(std::string_view hex) {
  auto b = eth::DecodeHex(hex);
  auto k = eth::PrivateKey::FromBytes(b.value());
  EXPECT_TRUE(k.ok()) << hex;
  return k.value();
}

// The key is built on the first call and then shared, which avoids depending on the initialization
// order of globals in other translation units. Tests get a const reference, so none can change it
// for the next.
const eth::PrivateKey& TestKey() {
  static const eth::PrivateKey key =
      KeyFromHex("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  return key;
}

// Throws when the text is not JSON or its top level is not an object, which fails the calling
// test.
boost::json::object Parse(const std::string& json) {
  return boost::json::parse(json).as_object();
}

TEST(KeyFile, RoundTripWithDefaultParameters) {
  // Covers the empty pass phrase, plain ASCII with a space, and multi-byte UTF-8, each with the
  // default cost.
  for (std::string_view pass : {std::string_view(""), std::string_view("correct horse"),
                                std::string_view("p\xc3\xa4sswort \xe2\x9c\x93")}) {
    auto json = EncryptKey(TestKey(), pass);
    ASSERT_TRUE(json.ok()) << json.err.Message();
    auto key = DecryptKey(json.value(), pass);
    ASSERT_TRUE(key.ok()) << key.err.Message();
    EXPECT_EQ(eth::Hex(key.value().Secret()), eth::Hex(TestKey().Secret()));
  }
}

TEST(KeyFile, LayoutOfANewFile) {
  auto json = EncryptKey(TestKey(), kPass);
  ASSERT_TRUE(json.ok()) << json.err.Message();
  auto file = Parse(json.value());
  // The literals pin what is written to disk. Changing a default parameter or a member name has to
  // show up here, because files already written must stay readable.
  EXPECT_EQ(file.at("version"), 3);
  EXPECT_EQ(std::string(file.at("address").as_string()), eth::HexNoPrefix(TestKey().ToAddress()));
  // A fixed literal beside the computed value catches an error in address derivation that would
  // affect both sides of the comparison above.
  EXPECT_EQ(file.at("address").as_string(), "2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  // A version 4 UUID has 4 as the first digit of its third group, and 8, 9, a or b as the first
  // digit of its fourth, where the top two bits are the variant.
  EXPECT_TRUE(std::regex_match(
      std::string(file.at("id").as_string()),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << file.at("id");
  const auto& crypto = file.at("crypto").as_object();
  EXPECT_EQ(crypto.at("cipher"), "aes-128-ctr");
  EXPECT_EQ(crypto.at("kdf"), "scrypt");
  // Two digits per byte: 32 digits are the 16-byte IV, 64 digits are the 32-byte ciphertext, MAC
  // and salt. The patterns admit lower case only.
  const std::regex hex32("[0-9a-f]{32}"), hex64("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(std::string(crypto.at("cipherparams").at("iv").as_string()), hex32));
  EXPECT_TRUE(std::regex_match(std::string(crypto.at("ciphertext").as_string()), hex64));
  EXPECT_TRUE(std::regex_match(std::string(crypto.at("mac").as_string()), hex64));
  const auto& kp = crypto.at("kdfparams").as_object();
  EXPECT_EQ(kp.at("n"), 4096);
  EXPECT_EQ(kp.at("r"), 8);
  EXPECT_EQ(kp.at("p"), 6);
  EXPECT_EQ(kp.at("dklen"), 32);
  EXPECT_TRUE(std::regex_match(std::string(kp.at("salt").as_string()), hex64));
  // Neither the secret nor the pass phrase may appear in the file as readable text.
  EXPECT_THAT(json.value(), Not(HasSubstr(eth::HexNoPrefix(TestKey().Secret()))));
  EXPECT_THAT(json.value(), Not(HasSubstr(kPass)));

  // Salt, IV and id are fresh for every file.
  auto again = Parse(EncryptKey(TestKey(), kPass, kFast).value());
  // The second file may use kFast because only random members are compared, and these do not
  // depend on the cost. A repeated salt and IV under one pass phrase would reuse the AES-CTR key
  // stream.
  const auto& crypto2 = again.at("crypto").as_object();
  EXPECT_NE(crypto2.at("kdfparams").at("salt"), kp.at("salt"));
  EXPECT_NE(crypto2.at("cipherparams").at("iv"), crypto.at("cipherparams").at("iv"));
  EXPECT_NE(again.at("id"), file.at("id"));
}

TEST(KeyFile, WrongPassphrase) {
  auto json = EncryptKey(TestKey(), kPass, kFast);
  ASSERT_TRUE(json.ok());
  // Near misses: nothing at all, one letter in another case, and one trailing space. They show
  // that the pass phrase is neither trimmed nor case folded before derivation.
  for (std::string_view wrong : {std::string_view(""), std::string_view("s3cret-phrase"),
                                 std::string_view("s3cret-Phrase ")}) {
    auto key = DecryptKey(json.value(), wrong);
    ASSERT_FALSE(key.ok()) << wrong;
    EXPECT_EQ(key.err.Message(), kWrongPassphrase);
  }
}

// The test vectors published with the format: one key under PBKDF2 and under
// scrypt with r = 1 (n = 2^18 exceeds RFC 7914's n < 2^(16 r), which some
// readers enforce and other readers, and we, do not).
TEST(KeyFile, PublishedVectors) {
  // The vectors use real-world costs, with c or n at 262144, so this test is much slower than
  // those on kFast. These files also carry no address member, which DecryptKey has to accept.
  const char* pbkdf2 = R"({"crypto":{"cipher":"aes-128-ctr",
    "cipherparams":{"iv":"6087dab2f9fdbbfaddc31a909735c1e6"},
    "ciphertext":"5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46",
    "kdf":"pbkdf2","kdfparams":{"c":262144,"dklen":32,"prf":"hmac-sha256",
    "salt":"ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},
    "mac":"517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"},
    "id":"3198bc9c-6672-5ab3-d995-4942343ae5b6","version":3})";
  const char* scrypt = R"({"crypto":{"cipher":"aes-128-ctr",
    "cipherparams":{"iv":"83dbcc02d8ccb40e466191a123791e0e"},
    "ciphertext":"d172bf743a674da9cdad04534d56926ef8358534d458fffccd4e6ad2fbde479c",
    "kdf":"scrypt","kdfparams":{"dklen":32,"n":262144,"p":8,"r":1,
    "salt":"ab0c7876052600dd703518d6fc3fe8984592145b591fc8fb5c6d43190334ba19"},
    "mac":"2103ac29920d71da29f15d75b4a16dbe95cfd7ff8faea1056c33131d846e3097"},
    "id":"3198bc9c-6672-5ab3-d995-4942343ae5b6","version":3})";
  for (const char* json : {pbkdf2, scrypt}) {
    auto key = DecryptKey(json, "testpassword");
    ASSERT_TRUE(key.ok()) << key.err.Message();
    EXPECT_EQ(eth::Hex(key.value().Secret()),
              "0x7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d");
  }
  // Only the case of the last letter differs, so the derived key is wrong while the file remains
  // well formed.
  EXPECT_EQ(DecryptKey(pbkdf2, "testpassworD").err.Message(), kWrongPassphrase);
}

// Readers of the format match member names regardless of case ("Crypto" is
// common); the address may carry a 0x prefix or be absent.
TEST(KeyFile, AcceptedVariants) {
  // The file is encrypted once, and each case edits a copy of the parsed tree. The edits touch
  // only spelling or optional members, so the same key must come out.
  const auto base = Parse(EncryptKey(TestKey(), kPass, kFast).value());
  const std::string addr = eth::HexNoPrefix(TestKey().ToAddress());
  std::vector<std::pair<const char*, std::function<void(boost::json::object&)>>> cases = {
      {"Crypto",
       [](auto& f) {
         // The value is copied before the erase, which would destroy the element that a reference
         // points to.
         boost::json::value c = f["crypto"];
         f.erase("crypto");
         f["Crypto"] = c;
       }},
      {"upper case member names",
       [](auto& f) {
         f["VERSION"] = 3;
         f.erase("version");
         // This reference is taken after the changes to f, since inserting or erasing members can
         // move the object's elements and leave an earlier reference dangling.
         auto& c = f["crypto"].as_object();
         boost::json::value kp = c["kdfparams"];
         c.erase("kdfparams");
         c["KdfParams"] = kp;
       }},
      {"0x address", [&](auto& f) { f["address"] = "0x" + addr; }},
      {"checksummed address",
       [&](auto& f) { f["address"] = eth::Checksum(TestKey().ToAddress()).substr(2); }},
      {"no address", [](auto& f) { f.erase("address"); }},
      {"null address", [](auto& f) { f["address"] = nullptr; }},
      {"upper case hex",
       [](auto& f) {
         auto& c = f["crypto"].as_object();
         std::string mac(c["mac"].as_string());
         // Hexadecimal digits count in either case, so an upper case MAC must still match the
         // computed one.
         for (auto& ch : mac) ch = static_cast<char>(std::toupper(ch));
         c["mac"] = mac;
       }},
      {"no id", [](auto& f) { f.erase("id"); }},
  };
  for (const auto& [name, edit] : cases) {
    // A fresh copy for every case keeps one edit from carrying over into the next.
    auto file = base;
    edit(file);
    auto key = DecryptKey(boost::json::serialize(file), kPass);
    ASSERT_TRUE(key.ok()) << name << ": " << key.err.Message();
    EXPECT_EQ(key.value().ToAddress(), TestKey().ToAddress()) << name;
  }
}

// Each case breaks a good file in one respect and names a part of the message it must produce. The
// wanted text matters because another check could reject the file for a different reason and hide
// that the intended one is gone.
TEST(KeyFile, MalformedFiles) {
  const std::string good = EncryptKey(TestKey(), kPass, kFast).value();
  const auto base = Parse(good);
  using Edit = std::function<void(boost::json::object&)>;
  // The return type is spelled out because plain deduction would drop the reference, and the edits
  // would then change a temporary copy instead of the file.
  auto crypto = [](boost::json::object& f) -> boost::json::object& {
    return f["crypto"].as_object();
  };
  auto kdfparams = [=](boost::json::object& f) -> boost::json::object& {
    return crypto(f)["kdfparams"].as_object();
  };
  // Returns an edit that runs later, so it captures the name and value by copy. The name is a bare
  // pointer and has to be a string literal or something else that outlives the table.
  auto set_param = [=](const char* name, boost::json::value v) -> Edit {
    return [=](auto& f) { kdfparams(f)[name] = v; };
  };
  // Turns the scrypt file into a well-formed PBKDF2 file but leaves salt, ciphertext and MAC
  // alone. The derived key then no longer fits the MAC, so this edit alone ends in
  // kWrongPassphrase. Cases that spoil one parameter afterwards must fail on that parameter
  // instead, which shows that parameters are checked before the MAC.
  auto to_pbkdf2 = [=](boost::json::object& f) {
    crypto(f)["kdf"] = "pbkdf2";
    auto& kp = kdfparams(f);
    kp.erase("n");
    kp.erase("r");
    kp.erase("p");
    kp["c"] = 16;
    kp["prf"] = "hmac-sha256";
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* want;
  };
  // With r = 1 from kFast, n = 2^26 needs 128 * 2^26 bytes = 8 GiB, over the limit of 1 GiB. For n
  // = 2^63 the same product would wrap to 0 in 64 bits, so the huge values check that the limits
  // hold without relying on an overflowing multiplication. The odd-looking number types, such as
  // 3.0 and 1e30, check that a double is refused even when its value is whole.
  const std::vector<Case> cases = {
      {"no version", [](auto& f) { f.erase("version"); }, "no version"},
      {"version 1", [](auto& f) { f["version"] = 1; }, "version 1 is not supported"},
      {"version as text", [](auto& f) { f["version"] = "3"; }, "version is not a non-negative"},
      {"version as fraction", [](auto& f) { f["version"] = 3.0; }, "version is not a non-negative"},
      {"no crypto", [](auto& f) { f.erase("crypto"); }, "no crypto"},
      {"crypto a list", [](auto& f) { f["crypto"] = boost::json::array{}; },
       "crypto is not an object"},
      {"cbc cipher", [=](auto& f) { crypto(f)["cipher"] = "aes-128-cbc"; },
       "unsupported cipher \"aes-128-cbc\""},
      {"no cipher", [=](auto& f) { crypto(f).erase("cipher"); }, "no crypto.cipher"},
      {"no iv", [=](auto& f) { crypto(f)["cipherparams"] = boost::json::object{}; },
       "no crypto.cipherparams.iv"},
      {"short iv",
       [=](auto& f) { crypto(f)["cipherparams"].as_object()["iv"] = std::string(30, 'a'); },
       "iv has 30 hex digits, want 32"},
      {"long iv",
       [=](auto& f) { crypto(f)["cipherparams"].as_object()["iv"] = std::string(34, 'a'); },
       "iv has 34 hex digits, want 32"},
      {"iv with prefix",
       [=](auto& f) { crypto(f)["cipherparams"].as_object()["iv"] = "0x" + std::string(30, 'a'); },
       "iv: invalid hex"},
      {"iv bad digit",
       [=](auto& f) { crypto(f)["cipherparams"].as_object()["iv"] = std::string(31, 'a') + "g"; },
       "iv: invalid hex"},
      {"iv a number", [=](auto& f) { crypto(f)["cipherparams"].as_object()["iv"] = 7; },
       "iv is not a string"},
      {"short ciphertext", [=](auto& f) { crypto(f)["ciphertext"] = std::string(62, '0'); },
       "ciphertext has 62 hex digits, want 64"},
      {"odd mac", [=](auto& f) { crypto(f)["mac"] = std::string(63, '0'); },
       "mac has 63 hex digits"},
      {"argon2", [=](auto& f) { crypto(f)["kdf"] = "argon2id"; },
       "unsupported key derivation function \"argon2id\""},
      {"Scrypt spelt big", [=](auto& f) { crypto(f)["kdf"] = "Scrypt"; },
       "unsupported key derivation function"},
      {"argon2 without parameters",
       [=](auto& f) {
         // With both faults present, the unsupported function must be the one reported: its name
         // is looked at before the parameters are required.
         crypto(f)["kdf"] = "argon2id";
         crypto(f).erase("kdfparams");
       },
       "unsupported key derivation function \"argon2id\""},
      {"long cipher name", [=](auto& f) { crypto(f)["cipher"] = std::string(100, 'c'); },
       "unsupported cipher "
       "\"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\"..."},
      {"no kdfparams", [=](auto& f) { crypto(f).erase("kdfparams"); }, "no crypto.kdfparams"},
      {"n not a power of two", set_param("n", 1000), "n 1000 is not a power of two"},
      {"n zero", set_param("n", 0), "n 0 is not a power of two"},
      {"n one", set_param("n", 1), "n 1 is not a power of two"},
      {"n negative", set_param("n", -16), "n is not a non-negative"},
      {"n as text", set_param("n", "16"), "n is not a non-negative"},
      {"n as fraction", set_param("n", 16.5), "n is not a non-negative"},
      {"n beyond 64 bits", set_param("n", 1e30), "n is not a non-negative"},
      {"n of 8 GiB", set_param("n", uint64_t{1} << 26), "needs more than 1073741824 bytes"},
      {"n 2^63", set_param("n", uint64_t{1} << 63), "needs more than"},
      {"r zero", set_param("r", 0), "r must be at least 1"},
      {"r 2^40", set_param("r", uint64_t{1} << 40), "needs more than"},
      {"p zero", set_param("p", 0), "p must be at least 1"},
      {"p 2^40", set_param("p", uint64_t{1} << 40), "exceed the work limit"},
      {"p max", set_param("p", UINT64_MAX), "exceed the work limit"},
      {"no r", [=](auto& f) { kdfparams(f).erase("r"); }, "no crypto.kdfparams.r"},
      {"dklen 16", set_param("dklen", 16), "dklen 16 out of range"},
      {"dklen 65", set_param("dklen", 65), "dklen 65 out of range"},
      {"salt bad hex", set_param("salt", "zz"), "salt: invalid hex"},
      {"salt too long", set_param("salt", boost::json::string(std::string(2050, 'a'))),
       "salt has 2050 hex digits"},
      {"pbkdf2 sha512",
       [=](auto& f) {
         to_pbkdf2(f);
         // The parameters are otherwise those of a valid PBKDF2 file, so only the prf can cause
         // the error.
         kdfparams(f)["prf"] = "hmac-sha512";
       },
       "unsupported pbkdf2 prf \"hmac-sha512\""},
      {"pbkdf2 no prf",
       [=](auto& f) {
         to_pbkdf2(f);
         kdfparams(f).erase("prf");
       },
       "no crypto.kdfparams.prf"},
      {"pbkdf2 c zero",
       [=](auto& f) {
         to_pbkdf2(f);
         // Zero rounds would derive nothing, so the count has a lower bound as well as an upper
         // one.
         kdfparams(f)["c"] = 0;
       },
       "iteration count 0 out of range"},
      {"pbkdf2 c 2^40",
       [=](auto& f) {
         to_pbkdf2(f);
         // 2^40 iterations would run for a very long time; the count has to be refused before the
         // derivation starts.
         kdfparams(f)["c"] = uint64_t{1} << 40;
       },
       "out of range"},
      {"pbkdf2 no c",
       [=](auto& f) {
         to_pbkdf2(f);
         kdfparams(f).erase("c");
       },
       "no crypto.kdfparams.c"},
      {"pbkdf2 dklen 31",
       [=](auto& f) {
         to_pbkdf2(f);
         // One below the smallest accepted length. The format takes 16 bytes for the cipher key
         // and the next 16 for the MAC, so it needs 32.
         kdfparams(f)["dklen"] = 31;
       },
       "dklen 31 out of range"},
      {"pbkdf2 wrong mac", to_pbkdf2, kWrongPassphrase.data()},
      {"flipped mac digit",
       [=](auto& f) {
         auto m = std::string(crypto(f)["mac"].as_string());
         // Picks a digit that surely differs: 0 becomes 1, and any other digit becomes 0. Writing
         // a fixed digit would change nothing whenever the random MAC already had it there.
         m[5] = m[5] == '0' ? '1' : '0';
         crypto(f)["mac"] = m;
       },
       kWrongPassphrase.data()},
      {"flipped ciphertext digit",
       [=](auto& f) {
         auto m = std::string(crypto(f)["ciphertext"].as_string());
         // The MAC is computed over the ciphertext, so damage there is indistinguishable from a
         // wrong pass phrase and gives the same message.
         m[0] = m[0] == '0' ? '1' : '0';
         crypto(f)["ciphertext"] = m;
       },
       kWrongPassphrase.data()},
      {"other address", [](auto& f) { f["address"] = std::string(39, '0') + "1"; },
       "names address 0x0000000000000000000000000000000000000001, but its key is that of "
       "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"},
      {"address too short", [](auto& f) { f["address"] = "1234"; }, "address is not 40 hex digits"},
      {"address bad hex", [](auto& f) { f["address"] = std::string(39, '0') + "x"; },
       "address: invalid hex"},
      {"address a number", [](auto& f) { f["address"] = 5; }, "address is not a string"},
  };
  for (const auto& c : cases) {
    auto file = base;
    c.edit(file);
    auto key = DecryptKey(boost::json::serialize(file), kPass);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_THAT(key.err.Message(), HasSubstr(c.want)) << c.name;
    // Error messages may end up in logs, so none of them may quote the pass phrase.
    EXPECT_THAT(key.err.Message(), Not(HasSubstr(kPass))) << c.name;
  }

  // Besides empty text and other JSON types, the list holds trailing text, a trailing comma and a
  // comment, which lenient parsers accept. The shared words "key file is not" cover both the
  // syntax error and the wrong top-level type.
  for (const char* text : {"", "not json", "[]", "3", "null", "{", "{\"version\":3} trailing",
                           "{\"version\":3,}", "{\"version\":3 /* c */}"}) {
    auto key = DecryptKey(text, kPass);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_THAT(key.err.Message(), HasSubstr("key file is not")) << text;
  }
  // Text that is not JSON at all is told apart from the wrong JSON type.
  EXPECT_THAT(DecryptKey("not json", kPass).err.Message(), HasSubstr("is not JSON"));
}

// A key file nests three levels; a deep one is refused by the depth limit
// (the parser recurses once per level) before anything else is looked at.
TEST(KeyFile, DeepNestingIsRefused) {
  auto good = Parse(EncryptKey(TestKey(), kPass, kFast).value());
  std::string deep = std::string(kMaxKeyFileDepth, '[') + std::string(kMaxKeyFileDepth, ']');
  good["extra"] =
      boost::json::parse(deep.substr(1, deep.size() - 2));  // one level below the file's
  // The file's own object plus kMaxKeyFileDepth - 1 arrays reach the limit exactly and still pass.
  // The unknown member "extra" is ignored.
  EXPECT_TRUE(DecryptKey(boost::json::serialize(good), kPass).ok());
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  // The first text is one level over the limit. The other two are never closed, so the depth error
  // has to arise while descending, before the parser reaches the end and finds the text
  // incomplete.
  for (const std::string& text : {"{\"extra\":" + deep + "}", std::string(100'000, '['), objects}) {
    auto key = DecryptKey(text, kPass);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.err.Message(), "key file is not JSON: too deep") << text.substr(0, 20);
  }
}

TEST(KeyFile, StricterLimitsRejectBeforeDeriving) {
  const std::string json = EncryptKey(TestKey(), kPass, kFast).value();
  // The file needs 128 * 16 * 1 = 2048 bytes, twice the 1024 allowed here. The right pass phrase
  // is given, so only the limit can cause the failure.
  KdfLimits tight{
      .max_scrypt_memory = 128 * 8, .max_scrypt_work = 1 << 20, .max_pbkdf2_iterations = 1};
  auto key = DecryptKey(json, kPass, tight);
  ASSERT_FALSE(key.ok());
  EXPECT_THAT(key.err.Message(), HasSubstr("needs more than 1024 bytes"));
  // Memory of 2048 bytes and work of n * r * p = 16 match the file exactly, so both limits are
  // inclusive.
  EXPECT_TRUE(DecryptKey(json, kPass,
                         KdfLimits{.max_scrypt_memory = 128 * 16,
                                   .max_scrypt_work = 16,
                                   .max_pbkdf2_iterations = 1})
                  .ok());
}

TEST(KeyFile, AddressOfAFile) {
  const std::string json = EncryptKey(TestKey(), kPass, kFast).value();
  // No pass phrase is involved: this is the address the file claims, not one proven by decryption.
  EXPECT_EQ(KeyFileAddress(json).value(), TestKey().ToAddress());
  EXPECT_TRUE(
      KeyFileAddress(R"({"address":"0000000000000000000000000000000000000000"})").value().IsZero());
  // A missing or null address is an error here, although DecryptKey accepts such a file, because
  // there is no other source for the answer.
  for (const char* bad : {R"({})", R"({"address":null})", R"({"address":"12"})", "[1]", "x"}) {
    EXPECT_FALSE(KeyFileAddress(bad).ok()) << bad;
  }
}

TEST(ScryptParamsCheck, Bounds) {
  // Memory allows 128 * n * r up to 131072, that is n * r up to 1024, and work allows n * r * p up
  // to 4096. So {1024, 1, 4} meets both limits exactly, {1024, 1, 5} has work 5120, and {1024, 2,
  // 1} needs 262144 bytes.
  const KdfLimits limits{
      .max_scrypt_memory = 128 * 1024, .max_scrypt_work = 4096, .max_pbkdf2_iterations = 1};
  struct Case {
    ScryptParams params;
    bool ok;
  } cases[] = {
      {{2, 1, 1, 32}, true},
      {{1024, 1, 4, 32}, true},  // memory and work exactly at the limits
      {{512, 2, 4, 64}, true},
      {{1024, 1, 5, 32}, false},  // work one step over
      {{2048, 1, 1, 32}, false},  // memory over
      {{1024, 2, 1, 32}, false},  // memory over through r
      {{0, 1, 1, 32}, false},
      {{1, 1, 1, 32}, false},
      {{6, 1, 1, 32}, false},
      {{16, 0, 1, 32}, false},
      {{16, 1, 0, 32}, false},
      {{16, 1, 1, 31}, false},
      {{16, 1, 1, 65}, false},
      {{uint64_t{1} << 63, 1, 1, 32}, false},
      {{16, UINT64_MAX, 1, 32}, false},
      {{16, 1, UINT64_MAX, 32}, false},
  };
  for (const auto& c : cases) {
    // An error converts to true when it is set, so the negation means that the parameters were
    // accepted.
    EXPECT_EQ(!CheckScryptParams(c.params, limits), c.ok)
        << c.params.n << " " << c.params.r << " " << c.params.p << " " << c.params.dklen;
  }
  // Parameters beyond the default limits are refused for new files too.
  EXPECT_FALSE(EncryptKey(TestKey(), kPass, ScryptParams{1000, 8, 1, 32}).ok());
  // A default-constructed key is refused, so a file that could never be unlocked is not produced.
  EXPECT_FALSE(EncryptKey(eth::PrivateKey(), kPass, kFast).ok());
}

TEST(Uuid, RandomVersion4) {
  // The same pattern as for a file's id, applied here to the generator directly.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUuid();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(id.value(), form)) << id.value();
    seen.insert(id.value());
  }
  // Six of the 128 bits are fixed for version and variant, leaving 122 random ones. A repeat among
  // 64 ids therefore points to a broken generator rather than to chance.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace keystore
