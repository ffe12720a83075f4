/*
 * Sets the process's open-file limit, soft and hard alike, with one setrlimit call.
 */
#include "pkg/util/rlimit/rlimit.h"

#include <sys/resource.h>

namespace unicorv::pkg::util::rlimit {

void RlimitNumFiles(uint64_t max_open_files) {
  struct rlimit lim{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace unicorv::pkg::util::rlimit
