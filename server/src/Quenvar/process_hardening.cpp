#include "Quenvar/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utils/log.h"

namespace quenvar {

void hardenProcess() {
  // Whatever the daemon creates in its work directory (the key file, the
  // pending transaction store's files, their directories) is the operator's
  // alone: 0600 files and 0700 directories, whatever umask it was given.
  ::umask(077);
  const char* allow = std::getenv(kAllowCoreDumpsEnv);
  if (!(allow && std::string_view(allow) == "1")) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
      LOG("Could not disable core files:", std::strerror(errno));
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      LOG("Could not make the process undumpable:", std::strerror(errno));
    }
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // best effort: the old limit still works
  }
}

}  // namespace quenvar
