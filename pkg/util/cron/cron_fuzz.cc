// Feeds arbitrary schedule texts to the parser and, when one parses, asks
// for a few activations: neither may crash or loop without end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/util/cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace metav1 = unicorv::machinery::apis::meta::v1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = unicorv::pkg::util::cron::ParseStandard(text);
  if (!s.ok()) return 0;
  metav1::Time t = metav1::Time::Unix(1496318400, 0, metav1::Zone::kUTC);
  for (int i = 0; i < 3 && !t.IsZero(); ++i) t = s->Next(t);
  return 0;
}
