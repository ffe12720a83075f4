// Helpers shared by the engine's files.
#pragma once

#include <string_view>

#include "base/log.h"

namespace unicorv::hoard::cistern {

// A broken internal invariant: stops the process with "assertion failed: ...".
[[noreturn]] inline void AssertFail(std::string_view what) {
  base::LogFatal("assertion failed: {}", what);
}
#define CISTERN_ASSERT(cond, msg) \
  do {                            \
    if (!(cond)) ::unicorv::hoard::cistern::AssertFail(msg); \
  } while (0)

}  // namespace unicorv::hoard::cistern
