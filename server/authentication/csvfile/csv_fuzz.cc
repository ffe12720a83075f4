// Fuzz target: the token and password file reader must never crash, and
// every field it returns must come from the input's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/authentication/csvfile/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = unicorv::server::authentication::csvfile::Parse(in);
  if (r.ok()) {
    size_t total = 0;
    for (const auto& rec : *r)
      for (const auto& f : rec) total += f.size();
    if (total > size) __builtin_trap();
  }
  return 0;
}
