/*
 * Normalises paths purely as text, without consulting the disk, and answers two questions about
 * what the disk holds. Joining leaves all clean-up to CleanPath.
 */
#include "utils/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // Used as a stack of views into `path`: "/a/../b" pushes a, pops it, pushes b and gives "/b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is never popped, so "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPathParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // Tests `any`, not position, so a skipped empty first part cannot make "a" into "/a".
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

bool IsEmpty(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return true;
  bool empty = false;
  for (;;) {
    // readdir returns null both at the end and on failure; only failure sets errno, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      empty = errno == 0;  // end of the listing, or a failure
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) break;
  }
  closedir(dir);
  return empty;
}

bool IsNotExist(const std::string& path) {
  struct stat st;
  // Other failures, such as denied permission, give false.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace utils
