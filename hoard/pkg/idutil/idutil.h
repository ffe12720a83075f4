// Request IDs unique across members and restarts: the member's low 16 bits,
// then 40 bits of the creation time in milliseconds, then a counter that
// carries into the time bits.
//
// Thread safety: Next may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::idutil {

class Generator {
 public:
  // `now_ms`: milliseconds since the Unix epoch at creation.
  Generator(uint16_t member_id, uint64_t now_ms);
  uint64_t Next();

 private:
  base::Mutex mu_;
  const uint64_t prefix_;
  uint64_t suffix_ GUARDED_BY(mu_);
};


}  // namespace unicorv::hoard::pkg::idutil
