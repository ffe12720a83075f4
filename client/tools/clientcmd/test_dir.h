// For tests: a temporary directory of one's own (the base one) and a
// scoped environment variable.
#pragma once

#include <cstdlib>
#include <string>

#include "base/testing/temp_dir.h"

namespace unicorv::client::tools::clientcmd::testing {

using TestDir = ::unicorv::base::testing::TempDir;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace unicorv::client::tools::clientcmd::testing
