#include "hoard/pkg/monotime/monotime.h"

#include <chrono>

namespace unicorv::hoard::pkg::monotime {

Time Now() {
  return static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

}  // namespace unicorv::hoard::pkg::monotime
