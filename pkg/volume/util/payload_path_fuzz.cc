// Checks arbitrary payload keys of secret, config-map, downward-API and
// projected volumes: a key the validator accepts must stay below the volume's
// directory once its elements are resolved, never name the writer's own
// "..data" entries, and keep within the length limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/volume/util/atomic_writer.h"

using namespace unicorv::pkg::volume::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (!ValidatePayloadPath(path).ok()) return 0;
  if (path.empty() || path.front() == '/' || path.size() > kMaxPathLength) std::abort();
  int depth = 0;
  bool first = true;
  for (size_t s = 0; s <= path.size();) {
    size_t c = path.find('/', s);
    if (c == std::string::npos) c = path.size();
    std::string_view seg(path.data() + s, c - s);
    if (seg.size() > kMaxFileNameLength) std::abort();
    // The first element cleaning keeps ("./..data" is "..data").
    const bool kept = !seg.empty() && seg != ".";
    if (first && kept && seg.starts_with("..")) std::abort();
    if (seg == "..") --depth;
    else if (kept) ++depth;
    if (depth < 0) std::abort();
    if (kept) first = false;
    s = c + 1;
  }
  return 0;
}
