#pragma once

// A scratch directory for tests.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testutil {

/// A fresh directory under /tmp named after `prefix`, removed with all it
/// holds when the object goes, also when a test has taken away its rights.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quenvar") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory; empty when it could not be made.
  const std::string& Path() const { return path_; }
  /// `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace testutil
