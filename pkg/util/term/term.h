// Terminal window sizes of interactive streams.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace unicorv::pkg::util::term {

struct TerminalSize {
  uint16_t Width = 0;
  uint16_t Height = 0;
};

// Sets the window size of the terminal open on `fd`.
base::Status SetSize(int fd, TerminalSize size);

}  // namespace unicorv::pkg::util::term
