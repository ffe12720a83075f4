// Feeds arbitrary bytes to the label selector parser. A text that parses must
// print a canonical text that parses back to an equal selector.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machinery/labels/labels.h"

namespace labels = unicorv::machinery::labels;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = labels::Parse(text);
  if (s.ok()) {
    auto again = labels::Parse(s->String());
    if (!again.ok() || again->String() != s->String()) std::abort();
    (void)s->Matches(labels::Set{{"a", "1"}, {"x", "10"}});
  }
  labels::Set out;
  (void)labels::ConvertSelectorToLabelsMap(text, &out);
  return 0;
}
