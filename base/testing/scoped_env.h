// For tests: an environment variable set (or cleared) for one scope and put
// back as it was when the object goes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace unicorv::base::testing {

class ScopedEnv {
 public:
  // `value` null: cleared for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace unicorv::base::testing
