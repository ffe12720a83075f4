// Recovers a store from arbitrary bytes. Whatever is accepted must save and
// recover again to the same bytes, and must survive reads and a full expiry
// sweep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hoard/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::store;
  std::string input(reinterpret_cast<const char*>(data), size);
  auto s = New({"/0", "/1"});
  if (!s->Recovery(input).ok()) return 0;
  auto saved = s->Save();
  if (!saved.ok()) std::abort();
  auto t = New({"/0", "/1"});
  if (!t->Recovery(*saved).ok()) std::abort();
  auto again = t->Save();
  if (!again.ok() || *again != *saved) std::abort();
  (void)t->Get("/", true, true);
  auto w = t->Watch("/", true, true, 1);
  if (w.ok()) (*w)->Remove();
  t->DeleteExpiredKeys(Time::max());
  if (t->HasTTLKeys()) std::abort();
  return 0;
}
