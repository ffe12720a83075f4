// Sets the process's file-creation mask for a scope. Tests that use it run
// no other thread that makes files meanwhile.
#pragma once

#include <sys/stat.h>

namespace unicorv::base::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace unicorv::base::testing
