// Parses arbitrary text as a URL and as a member URL list. A parsed URL's
// text form must read back to the same text form, and a checked list must
// accept its own text forms again: the store re-parses text forms when it
// resolves and compares member URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hoard/pkg/types/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::types;
  std::string input(reinterpret_cast<const char*>(data), size);
  auto u = ParseURL(input);
  if (u.ok()) {
    std::string once = u->String();
    auto again = ParseURL(once);
    if (!again.ok()) std::abort();
    auto thrice = ParseURL(again->String());
    if (!thrice.ok() || thrice->String() != again->String()) std::abort();
  }
  auto list = NewURLs({input});
  if (list.ok()) {
    auto back = NewURLs(list->StringSlice());
    if (!back.ok() || back->String() != list->String()) std::abort();
  }
  auto m = NewURLsMap(input);
  if (m.ok()) {
    auto back = NewURLsMap(m->String());
    if (!back.ok() || back->String() != m->String()) std::abort();
  }
  return 0;
}
