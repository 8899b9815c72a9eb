/*
 * Runs the key store against real temporary directories, since what it checks lies mostly in the
 * file system: names, modes, file kinds and what is left after a failure. The tests open a store,
 * add or read accounts through it, and then look at the directory directly or through a second
 * store opened over the same place. Small helpers read modes, list names and plant files. A scan
 * happens only on opening, so files meant to be found or skipped are written before that call.
 */
#include "keystore/key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/testing/temp_dir.h"
#include "eth/hex.h"
#include "keystore/key_file.h"
#include "keystore/key_file_name.h"

namespace keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The first number is the scrypt cost n, which must be a power of two. A value as small as 16
// keeps the many encryptions and decryptions here quick.
constexpr ScryptParams kFast{16, 1, 1, 32};
constexpr std::string_view kPass = "store pass";

using testutil::TempDir;

// The mask drops the file type but keeps the set-id and sticky bits along with the permissions, so
// a stray special bit also fails a comparison. When stat fails the zeroed struct gives 0.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort. Names starting with a dot are
// included, so a hidden temporary file left behind would show up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The unnamed stream is closed at the end of the statement, so the text is in the file before the
// caller goes on.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

eth::PrivateKey NewKey() {
  return eth::PrivateKey::Generate().value();
}

TEST(KeyFileName, Format) {
  using namespace std::chrono;
  const auto addr = eth::AddressFromJson("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23").value();
  struct Case {
    // Building a time point from nanoseconds compiles only where the system clock ticks at least
    // that finely. The case of -1 ns needs rounding down: it belongs to second -1 with a fraction
    // of 999999999, while rounding toward zero would give second 0 and a negative fraction.
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {system_clock::time_point(seconds(1556706030) + nanoseconds(123456789)),
       "UTC--2019-05-01T10-20-30.123456789Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
      {system_clock::time_point(nanoseconds(5)),
       "UTC--1970-01-01T00-00-00.000000005Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
      {system_clock::time_point(seconds(951782400)),  // 2000-02-29, a leap day
       "UTC--2000-02-29T00-00-00.000000000Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
      {system_clock::time_point(nanoseconds(-1)),
       "UTC--1969-12-31T23-59-59.999999999Z--2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyFileName(c.t, addr), c.want);
}

TEST(KeyStore, NewAccountInAMissingDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/work/keystore";
  auto ks = KeyStore::Open(dir, kFast);
  ASSERT_TRUE(ks.ok()) << ks.err.Message();
  EXPECT_TRUE(ks.value().Accounts().empty());
  EXPECT_FALSE(fs::exists(dir)) << "Open must not create the directory";

  // The clock is read on both sides of the call so that the time in the file name can be checked
  // against a range.
  const auto before = std::chrono::system_clock::now();
  auto account = ks.value().NewAccount(kPass);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(account.ok()) << account.err.Message();

  EXPECT_EQ(Mode(dir), 0700u);
  // The missing parent is created too, and with the same private mode as the key directory.
  EXPECT_EQ(Mode(tmp.Path() + "/work"), 0700u);
  EXPECT_EQ(Mode(account.value().path), 0600u);
  // Only the key file remains: no temporary file beside it.
  const std::string name = fs::path(account.value().path).filename().string();
  EXPECT_EQ(Names(dir), std::vector<std::string>{name});
  EXPECT_EQ(fs::path(account.value().path).parent_path().string(), dir);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      name, m,
      std::regex(R"(UTC--(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2})\.(\d{9})Z--([0-9a-f]{40}))")))
      << name;
  EXPECT_EQ(m[3].str(), eth::HexNoPrefix(account.value().address));
  // The name carries the creation time.
  const std::string lo = KeyFileName(before, account.value().address);
  const std::string hi = KeyFileName(after, account.value().address);
  // Comparing as text equals comparing by time, because the date and time fields have fixed
  // widths, run from year to nanosecond, and the address after them is the same in all three
  // names.
  EXPECT_LE(lo, name);
  EXPECT_GE(hi, name);

  EXPECT_EQ(ks.value().Accounts(), std::vector<Account>{account.value()});
  auto key = ks.value().Unlock(account.value(), kPass);
  ASSERT_TRUE(key.ok()) << key.err.Message();
  EXPECT_EQ(key.value().ToAddress(), account.value().address);
  EXPECT_EQ(ks.value().Unlock(account.value(), "other").err.Message(), kWrongPassphrase);

  // The file is a key file of the requested parameters that a new store finds.
  auto text = ReadKeyFile(account.value().path);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(text.value(), HasSubstr(R"("n":16)"));
  auto reopened = KeyStore::Open(dir, kFast);
  EXPECT_EQ(reopened.value().Accounts(), std::vector<Account>{account.value()});
}

TEST(KeyStore, PermissionsDoNotDependOnTheUmask) {
  // Mask 0 would let through any mode asked for too widely. Mask 0277 takes away the owner's write
  // bit: 0700 would become 0500 and 0600 would become 0400, so the modes must be set apart from
  // creation.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    TempDir tmp;
    const std::string dir = tmp.Path() + "/keystore";
    auto ks = KeyStore::Open(dir, kFast);
    // The umask belongs to the whole process, so it is changed just around the call and put back
    // before the assertion, which leaves the test when it fails.
    const mode_t old = ::umask(mask);
    auto account = ks.value().NewAccount("");
    ::umask(old);
    ASSERT_TRUE(account.ok()) << account.err.Message();
    EXPECT_EQ(Mode(dir), 0700u) << std::oct << mask;
    EXPECT_EQ(Mode(account.value().path), 0600u) << std::oct << mask;
    EXPECT_TRUE(ks.value().Unlock(account.value(), "").ok());
  }
}

TEST(KeyStore, ListingRules) {
  TempDir tmp;
  const std::string& dir = tmp.Path();
  auto key_json = [](const eth::PrivateKey& k) { return EncryptKey(k, kPass, kFast).value(); };
  // Keys a and b are the ones to be listed. Key c goes only into files that must be skipped, so
  // its address in the list would point to a broken rule.
  const eth::PrivateKey a = NewKey(), b = NewKey(), c = NewKey();
  // Written before a-key, so that a list in order of creation would differ from the expected order
  // by path.
  WriteFile(dir + "/b-key", key_json(b));
  WriteFile(dir + "/a-key", key_json(a));
  WriteFile(dir + "/.hidden", key_json(c));
  WriteFile(dir + "/backup~", key_json(c));
  fs::create_directory(dir + "/sub");
  WriteFile(dir + "/sub/inner", key_json(c));
  fs::create_directory(dir + "/dir-named-like-a-key");
  WriteFile(dir + "/zero", R"({"address":"0000000000000000000000000000000000000000","version":3})");
  WriteFile(dir + "/no-address", R"({"version":3})");
  WriteFile(dir + "/bad-address", R"({"address":"xyz"})");
  WriteFile(dir + "/not-json", "UTC--2019 this is not a key file");
  WriteFile(dir + "/empty", "");
  // Following the link would list the address of a-key a second time.
  fs::create_symlink(dir + "/a-key", dir + "/link");
  // Valid JSON with a good address, so only its size rules it out: the filler alone is
  // kMaxKeyFileSize bytes and the rest pushes it over.
  WriteFile(dir + "/huge", R"({"address":")" + eth::HexNoPrefix(c.ToAddress()) + R"(","x":")" +
                               std::string(kMaxKeyFileSize, 'a') + R"("})");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a scan that
  // did so would hang.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  auto ks = KeyStore::Open(dir, kFast);
  ASSERT_TRUE(ks.ok());
  const std::vector<Account> want = {{a.ToAddress(), dir + "/a-key"},
                                     {b.ToAddress(), dir + "/b-key"}};
  EXPECT_EQ(ks.value().Accounts(), want);

  // A new account goes in path order: "UTC--" sorts before lowercase names.
  auto added = ks.value().NewAccount(kPass);
  ASSERT_TRUE(added.ok()) << added.err.Message();
  ASSERT_EQ(ks.value().Accounts().size(), 3u);
  EXPECT_EQ(ks.value().Accounts()[0], added.value());
  // The list kept in memory after an addition must equal what a fresh scan finds, in content and
  // in order.
  EXPECT_EQ(KeyStore::Open(dir, kFast).value().Accounts(), ks.value().Accounts());

  // The address alone finds the key file.
  auto key = ks.value().Unlock(Account{b.ToAddress(), ""}, kPass);
  ASSERT_TRUE(key.ok()) << key.err.Message();
  EXPECT_EQ(key.value().ToAddress(), b.ToAddress());
  EXPECT_THAT(ks.value().Unlock(Account{c.ToAddress(), ""}, kPass).err.Message(),
              HasSubstr("no key for given address or file"));
  // A path whose key is not the account's is refused.
  EXPECT_THAT(ks.value().Unlock(Account{a.ToAddress(), dir + "/b-key"}, kPass).err.Message(),
              HasSubstr("holds the key of"));
  EXPECT_THAT(ks.value().Unlock(Account{a.ToAddress(), dir + "/missing"}, kPass).err.Message(),
              HasSubstr("No such file"));
}

TEST(KeyStore, OpenMakesThePathAbsoluteAndClean) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.Path());
  auto ks = KeyStore::Open("./work//keystore/", kFast);
  // Going back before the account is made shows that the path was fixed by Open and no longer
  // depends on the working directory.
  fs::current_path(cwd);
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks.value().Dir(), tmp.Path() + "/work/keystore");
  auto account = ks.value().NewAccount(kPass);
  ASSERT_TRUE(account.ok()) << account.err.Message();
  EXPECT_EQ(account.value().path.rfind(tmp.Path() + "/work/keystore/UTC--", 0), 0u)
      << account.value().path;

  // Cleaning strips trailing slashes, yet the root must keep its only one.
  EXPECT_EQ(KeyStore::Open("/", kFast).value().Dir(), "/");
  // 1000 is not a power of two, so the parameters are refused on opening and not first when a key
  // is written.
  EXPECT_FALSE(KeyStore::Open(tmp.Path(), ScryptParams{1000, 8, 1, 32}).ok());
}

TEST(KeyStore, NewAccountFailuresLeaveNothingBehind) {
  TempDir tmp;
  // The key directory's place is taken by a file.
  WriteFile(tmp.Path() + "/keystore", "x");
  auto ks = KeyStore::Open(tmp.Path() + "/keystore", kFast);
  auto account = ks.value().NewAccount(kPass);
  ASSERT_FALSE(account.ok());
  EXPECT_THAT(account.err.Message(), HasSubstr("Not a directory"));
  EXPECT_THAT(account.err.Message(), Not(HasSubstr(kPass)));
  EXPECT_TRUE(ks.value().Accounts().empty());

  // A directory that cannot be written (permissions do not bind root).
  if (::geteuid() != 0) {
    const std::string dir = tmp.Path() + "/locked";
    fs::create_directory(dir);
    // Mode 0500 lets the directory be listed but no file be created in it, which is also why Names
    // still works below.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = KeyStore::Open(dir, kFast);
    auto failed = locked.value().NewAccount(kPass);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.err.Message(), HasSubstr("Permission denied"));
    EXPECT_TRUE(Names(dir).empty());
  }
}

TEST(ReadKeyFile, RefusesWhatIsNoKeyFile) {
  TempDir tmp;
  // One byte over the limit is refused, while the file of exactly kMaxKeyFileSize bytes further
  // down is read whole.
  WriteFile(tmp.Path() + "/big", std::string(kMaxKeyFileSize + 1, ' '));
  EXPECT_THAT(ReadKeyFile(tmp.Path() + "/big").err.Message(), HasSubstr("larger than"));
  EXPECT_THAT(ReadKeyFile(tmp.Path()).err.Message(), HasSubstr("not a regular file"));
  ASSERT_EQ(::mkfifo((tmp.Path() + "/fifo").c_str(), 0600), 0);
  EXPECT_THAT(ReadKeyFile(tmp.Path() + "/fifo").err.Message(), HasSubstr("not a regular file"));
  WriteFile(tmp.Path() + "/fit", std::string(kMaxKeyFileSize, ' '));
  EXPECT_EQ(ReadKeyFile(tmp.Path() + "/fit").value().size(), kMaxKeyFileSize);
}

}  // namespace
}  // namespace keystore
