// Reading the end of a file.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::tail {

struct Tail {
  std::string data;
  bool longer = false;  // the file holds more than was read
};
// The last `max` bytes of the file.
base::Result<Tail> ReadAtMost(const std::string& path, int64_t max);

// The offset at which the last `n` lines of the open file `fd` begin (0 for
// a negative n or a file with n line ends or fewer). An unterminated last
// line is not counted but lies after the offset.
base::Result<int64_t> FindTailLineStartIndex(int fd, int64_t n);

}  // namespace unicorv::pkg::util::tail
