/*
 * Checks the path helpers against tables of expected results: JoinPath and CleanPath on plain
 * strings, IsEmpty and IsNotExist on real files. The disk tests share a fixture that makes a fresh
 * directory under /tmp before each test and removes it afterwards. Each test builds its own
 * entries there through At and Touch, so no test depends on what another left.
 */
#include "utils/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace utils {
namespace {

namespace fs = std::filesystem;

// Empty parts are skipped, so "" and "db" give "db", not "/db". In "a", "../..", "b" the first
// ".." cancels "a" and the second stays, giving "../b"; under a root, surplus ".." vanish.
TEST(Path, JoinAndClean) {
  struct Case {
    std::string a, b, c;
    const char* want;
  } cases[] = {
      {"build/server", "db", "", "build/server/db"},
      {"/home/relay/", "build/server", "keystore", "/home/relay/build/server/keystore"},
      {"/home//relay/", "/db", "", "/home/relay/db"},
      {"a/./b", ".", "c/", "a/b/c"},
      {"a/b", "../c", "", "a/c"},
      {"a", "../..", "b", "../b"},
      {"/a", "../../..", "", "/"},
      {"/", "db", "", "/db"},
      {"", "db", "", "db"},
      {"", "", "", ""},
      {".", "", "", "."},
      {"a", "..", "", "."},
      {"../x", "y", "", "../x/y"},
      {"a/", "", "/", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.a, c.b, c.c), c.want) << c.a << " | " << c.b << " | " << c.c;
  }
  EXPECT_EQ(JoinPath("work", std::string("db")), "work/db");
  // With nothing to join the result stays empty, whereas CleanPath turns an empty path into ".".
  EXPECT_EQ(JoinPath(), "");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("//"), "/");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../../b/./c//"), "../b/c");
  EXPECT_EQ(CleanPath("..."), "...");
  EXPECT_EQ(CleanPath(".hidden/./x"), ".hidden/x");
}

class PathOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quenvar-path-XXXXXX";
    // mkdtemp writes the unique suffix over the X's in place, so tmpl must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string At(const std::string& name) { return (root_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the byte is written before Touch
  // returns. The parent directory must already exist.
  void Touch(const std::string& name) { std::ofstream(At(name)) << "x"; }

  fs::path root_;
};

TEST_F(PathOnDisk, IsEmpty) {
  fs::create_directory(At("empty"));
  fs::create_directory(At("hidden"));
  Touch("hidden/.key");
  fs::create_directories(At("subdir/inner"));
  Touch("file");
  fs::create_directory(At("link"));
  fs::create_symlink("/nonexistent", At("link/dangling"));

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {At("missing"), true},                         // cannot be opened
      {At("empty"), true},   {At("hidden"), false},  // a hidden file counts
      {At("subdir"), false},                         // so does a sub-directory
      {At("link"), false},                           // and a dangling link
      {At("file"), true},                            // a regular file is no directory
      {At("file/x"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEmpty(c.path), c.want) << c.path;

  // A directory that cannot be opened counts as empty (root may open anything).
  if (geteuid() != 0) {
    fs::create_directory(At("locked"));
    Touch("locked/key");
    chmod(At("locked").c_str(), 0);
    EXPECT_TRUE(IsEmpty(At("locked")));
    // Gives access back so that TearDown can list the directory and delete the key in it.
    chmod(At("locked").c_str(), 0700);
  }
}

TEST_F(PathOnDisk, IsNotExist) {
  Touch("file");
  fs::create_symlink(At("gone"), At("dangling"));
  EXPECT_TRUE(IsNotExist(At("missing")));
  EXPECT_TRUE(IsNotExist(At("missing/deeper")));
  EXPECT_TRUE(IsNotExist(At("dangling")));  // the status query follows the link
  EXPECT_FALSE(IsNotExist(At("file")));
  EXPECT_FALSE(IsNotExist(root_.string()));
  EXPECT_FALSE(IsNotExist(At("file/x")));  // not a directory: another failure
}

}  // namespace
}  // namespace utils
