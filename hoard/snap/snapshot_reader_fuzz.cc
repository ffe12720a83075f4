// Feeds arbitrary bytes to the snapshot file decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "hoard/snap/snapshotter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static makes the log switch-off run once, on the first input, and not per call.
  static const bool quiet = [] {
    unicorv::base::SetLogLevel(unicorv::base::LogLevel::kOff);
    return true;
  }();
  (void)quiet;
  auto snap = unicorv::hoard::snap::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  // Re-encoding an accepted snapshot runs Marshal on decoded values too.
  if (snap.ok()) (void)snap->Marshal();
  return 0;
}
