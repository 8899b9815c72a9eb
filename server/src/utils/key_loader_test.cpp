/*
 * Runs the pass phrase lookup and the key loading against temporary directories and the real
 * environment of the process. A lookup consumes both variables, so tests set the pass phrase again
 * before each load, and the fixture clears them around each test. Loads that succeed run in the
 * test process with their log lines captured. Loads that must fail run in a death test's child,
 * which logs to standard error instead. One test takes its key file from a Node script, to check
 * the format against another implementation.
 */
#include "utils/key_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "utils/log.h"
#include "utils/testing/log_capture.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using testutil::TempDir;

// Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed
// before the function returns and the file can be read at once.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because a directory iterator promises no order and callers compare whole listings. Hidden
// files are included.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets or clears the pass phrase variables for the length of a test.
class PassphraseEnv : public ::testing::Test {
 protected:
  // Clearing up front keeps a variable inherited from the shell that started the tests from
  // deciding a result.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    unsetenv(kPassphraseFileEnv);
    unsetenv(kPassphraseEnv);
  }
};

TEST_F(PassphraseEnv, FileFirstThenVariableThenEmpty) {
  TempDir dir;
  struct Case {
    const char* fileContent;  // null: no file variable
    const char* variable;     // null: unset
    const char* want;
  };
  // The last row shows that a named file wins even when it holds nothing: the result is empty, not
  // "from variable".
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {nullptr, "from variable", "from variable"},
      {"from file\n", "from variable", "from file"},
      {"no newline", nullptr, "no newline"},
      {"two newlines\n\n", nullptr, "two newlines\n"},
      {" blanks kept \n", nullptr, " blanks kept "},
      {"\n", nullptr, ""},
      {"", "from variable", ""},
  };
  for (const auto& c : cases) {
    Clear();
    if (c.fileContent) {
      WriteFile(dir / "pass", c.fileContent);
      setenv(kPassphraseFileEnv, (dir / "pass").c_str(), 1);
    }
    if (c.variable) setenv(kPassphraseEnv, c.variable, 1);
    auto got = KeystorePassphrase();
    ASSERT_TRUE(got.ok()) << got.err.Message();
    EXPECT_EQ(got.value(), c.want) << (c.fileContent ? c.fileContent : "<no file>");
  }
}

// The counterpart of naming an empty file: here the file variable itself is empty, and the lookup
// goes on to the other variable.
TEST_F(PassphraseEnv, EmptyFileVariableIsNoFile) {
  setenv(kPassphraseFileEnv, "", 1);
  setenv(kPassphraseEnv, "from variable", 1);
  EXPECT_EQ(KeystorePassphrase().value(), "from variable");
}

TEST_F(PassphraseEnv, UnreadableFileIsAnErrorNamingTheFile) {
  TempDir dir;
  setenv(kPassphraseFileEnv, (dir / "missing").c_str(), 1);
  // If the lookup fell back to this value, there would be no error to compare below.
  setenv(kPassphraseEnv, "not used", 1);
  auto got = KeystorePassphrase();
  EXPECT_EQ(got.err.Message(),
            "could not read pass phrase file " + (dir / "missing") + ": No such file or directory");
}

// For death tests: the dying process writes its lines to standard error.
void LoadToStderr(const std::string& keyDir) {
  // An empty sink sends lines to standard error, where EXPECT_EXIT looks for them. This happens in
  // the child, so the sink of the test process stays as it is.
  SetLogSink(nullptr);
  loadPrivateKey(keyDir);
}

// Adds a log capture to the cleared environment. As a member it exists before SetUp and lasts
// until after TearDown.
class KeyLoaderTest : public PassphraseEnv {
 protected:
  utils::testing::LogCapture log_;
};

TEST_F(KeyLoaderTest, CreatesOneKeyFileInAMissingDirectory) {
  TempDir work;
  // Only a path so far: the loader has to create the directory itself.
  const std::string keyDir = work / "keystore";
  setenv(kPassphraseEnv, "pass", 1);
  eth::PrivateKey key = loadPrivateKey(keyDir);
  const std::string address = eth::Checksum(key.ToAddress());

  auto files = Entries(keyDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], StartsWith("UTC--"));
  // The file name ends in the address as bare hex digits; substr(2) drops the "0x".
  EXPECT_TRUE(files[0].ends_with("--" + key.ToAddress().Hex().substr(2)));
  // The directory must be 0700 and the file 0600. The mask keeps the nine permission bits and
  // leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::status(keyDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(keyDir + "/" + files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The count is 0 although a key is returned, because it is logged before the new account is
  // made. On the second load below it is 1.
  EXPECT_THAT(log_.Lines(), ElementsAre("ks accounts len 0", "key extracted. addr: " + address));

  // The next start finds it and creates nothing (the variable is read once
  // and removed: set it again).
  log_.Clear();
  setenv(kPassphraseEnv, "pass", 1);
  EXPECT_EQ(loadPrivateKey(keyDir).ToAddress(), key.ToAddress());
  EXPECT_EQ(Entries(keyDir), files);
  EXPECT_THAT(log_.Lines(), ElementsAre("ks accounts len 1", "key extracted. addr: " + address));
}

TEST_F(KeyLoaderTest, ReadsAKeyFileWrittenByAnotherImplementation) {
  // An ethers key file (scrypt, n = 4096) of a known key.
  const std::string secret = "0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4";
  // One job goes in, and the key file text comes back at the same place in the reply, the first
  // entry of "scrypt".
  boost::json::object job{{"privateKey", secret}, {"password", "ethers pass"}};
  boost::json::object input{{"scrypt", boost::json::array{job}}};
  auto out = testutil::RunNodeOracle("server/src/base/testing/oracle/keystore.js", input);
  ASSERT_TRUE(out.ok()) << out.err.Message();
  TempDir work;
  // The directory and its file must be in place before the load, as a missing or empty directory
  // would get a new key instead.
  fs::create_directory(work / "keystore");
  WriteFile(
      work /
          "keystore/UTC--2019-05-01T10-20-30.123456789Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23",
      std::string(out.value().at("scrypt").at(0).as_string()));

  setenv(kPassphraseEnv, "ethers pass", 1);
  eth::PrivateKey key = loadPrivateKey(work / "keystore");
  // The same address as in the file name, here in its mixed-case checksum form.
  EXPECT_EQ(eth::Checksum(key.ToAddress()), "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
  EXPECT_EQ(eth::Hex(key.Secret()), secret);
}

TEST_F(KeyLoaderTest, KeyFileFailuresEndTheProcessWithTheirReason) {
  TempDir work;
  setenv(kPassphraseEnv, "right secret", 1);
  // Creates the key file under the right pass phrase, so that the next load finds it and gets as
  // far as decrypting with the wrong one.
  loadPrivateKey(work / "keystore");
  setenv(kPassphraseEnv, "wrong secret", 1);
  // The pattern ends in "\n$", so nothing may follow the fatal line on standard error.
  EXPECT_EXIT(LoadToStderr(work / "keystore"), ::testing::ExitedWithCode(1),
              "key decrypt error: could not decrypt key with given password\n$");

  // A key file that names its address but cannot be decrypted at all.
  TempDir other;
  fs::create_directory(other / "keystore");
  WriteFile(other / "keystore/UTC--2019-05-01T10-20-30.123456789Z--x",
            R"({"address":"2c7536e3605d9c16a7a3d7b1898e529396a65c23","version":3,)"
            R"("crypto":{"kdf":"none"}})");
  setenv(kPassphraseEnv, "right secret", 1);
  // The address is enough for the file to be listed as an account, so the failure comes from the
  // decryption and not from the check for a directory without key files.
  EXPECT_EXIT(LoadToStderr(other / "keystore"), ::testing::ExitedWithCode(1),
              "key decrypt error: key file has no crypto.cipher\n$");
}

TEST_F(PassphraseEnv, BothVariablesAreGoneOnceRead) {
  TempDir dir;
  WriteFile(dir / "pass", "from file\n");
  // In the first round both variables are set and the file wins, yet the variable that was not
  // used must be gone as well.
  for (bool withFile : {true, false}) {
    SCOPED_TRACE(withFile ? "file" : "variable");
    if (withFile) setenv(kPassphraseFileEnv, (dir / "pass").c_str(), 1);
    setenv(kPassphraseEnv, "from variable", 1);
    EXPECT_EQ(KeystorePassphrase().value(), withFile ? "from file" : "from variable");
    EXPECT_EQ(getenv(kPassphraseFileEnv), nullptr);
    EXPECT_EQ(getenv(kPassphraseEnv), nullptr);
    // Looks through the whole environment, not just under the two names, for an entry that still
    // contains the value. The array ends with a null pointer.
    for (char** e = environ; *e; ++e) {
      EXPECT_EQ(std::string_view(*e).find("from variable"), std::string_view::npos) << *e;
    }
  }
}

TEST_F(KeyLoaderTest, EntriesWithoutAKeyFileEndTheProcessAndCreateNothing) {
  // Names a usable address, so the first two rows must be passed over because of their file names
  // and not their content.
  const char* keyJson = R"({"address":"2c7536e3605d9c16a7a3d7b1898e529396a65c23","crypto":{}})";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
  };
  const Case cases[] = {
      {"hidden file", [&](const std::string& d) { WriteFile(d + "/.UTC--x", keyJson); }},
      {"backup file", [&](const std::string& d) { WriteFile(d + "/UTC--x~", keyJson); }},
      {"sub-directory", [](const std::string& d) { fs::create_directory(d + "/UTC--x"); }},
      {"not a key file", [](const std::string& d) { WriteFile(d + "/notes.txt", "hello"); }},
      {"zero address",
       [](const std::string& d) {
         WriteFile(d + "/UTC--x", R"({"address":"0000000000000000000000000000000000000000"})");
       }},
  };
  for (const auto& c : cases) {
    TempDir work;
    const std::string keyDir = work / "keystore";
    fs::create_directory(keyDir);
    c.make(keyDir);
    // The child works in the same directory as the test, so a key file created before the process
    // ended would show up as a difference in the second listing.
    auto before = Entries(keyDir);
    EXPECT_EXIT(LoadToStderr(keyDir), ::testing::ExitedWithCode(1),
                "no key file found in key directory " + keyDir + "\n$")
        << c.name;
    EXPECT_EQ(Entries(keyDir), before) << c.name;
  }
}

}  // namespace
}  // namespace utils
