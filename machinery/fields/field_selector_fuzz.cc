// Feeds arbitrary bytes to the field selector parser. A text that parses must
// print a text that parses back to the same terms.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "machinery/fields/fields.h"

namespace fields = unicorv::machinery::fields;

namespace {
fields::Requirements Sorted(fields::Requirements r) {
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
    return std::tie(a.field, a.op, a.value) < std::tie(b.field, b.op, b.value);
  });
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = fields::ParseSelector(text);
  if (s.ok()) {
    auto again = fields::ParseSelector(s->String());
    if (!again.ok() || Sorted(again->GetRequirements()) != Sorted(s->GetRequirements())) std::abort();
    (void)s->Matches(fields::Set{{"metadata.name", "web"}});
    (void)s->RequiresExactMatch("metadata.name");
  }
  return 0;
}
