/*
 * Reads the process environment afresh on each call and treats a variable set to the empty string
 * like an unset one.
 */
#include "pkg/util/env/env.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::env {

std::string GetEnvAsStringOrFallback(const std::string& key, const std::string& fallback) {
  const char* v = std::getenv(key.c_str());
  return v && *v ? std::string(v) : fallback;
}

base::Result<int64_t> GetEnvAsIntOrFallback(const std::string& key, int64_t fallback) {
  const char* v = std::getenv(key.c_str());
  if (!v || !*v) return fallback;
  auto out = base::strings::ParseDecimalInt(v);
  // The message quotes the bad value but not the key, so only the caller can tell which variable
  // it was.
  if (!out) return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(v)));
  return *out;
}

}  // namespace unicorv::pkg::util::env
