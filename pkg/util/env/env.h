// Environment variables with fallbacks.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::env {

// The value, or `fallback` when the variable is unset or empty.
std::string GetEnvAsStringOrFallback(const std::string& key, const std::string& fallback);
// The decimal value; `fallback` when unset or empty. A value that is not a
// decimal integer is an error (the caller may still use `fallback`).
base::Result<int64_t> GetEnvAsIntOrFallback(const std::string& key, int64_t fallback);

}  // namespace unicorv::pkg::util::env
