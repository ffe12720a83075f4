#include "pkg/util/env/env.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace unicorv::pkg::util::env {

std::string GetEnvAsStringOrFallback(const std::string& key, const std::string& fallback) {
  const char* v = std::getenv(key.c_str());
  return v && *v ? std::string(v) : fallback;
}

base::Result<int64_t> GetEnvAsIntOrFallback(const std::string& key, int64_t fallback) {
  const char* v = std::getenv(key.c_str());
  if (!v || !*v) return fallback;
  std::string_view s(v);
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || (digits[0] == '-' && s[0] == '+')) {
    return base::InvalidArgument(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  return out;
}

}  // namespace unicorv::pkg::util::env
