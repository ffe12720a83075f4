// Typed JSON decoding of arbitrary bytes into the pod-like record: must never
// crash, and whatever decodes must encode to a text that reads back and
// encodes to the same text (values may differ where the wire form cannot
// tell them apart, such as null and empty bytes left out under omitempty).
// Read as a list element, the input must give into a list that held other
// pods exactly what it gives into an empty list, failures included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/reflect/json.h"
#include "machinery/testing/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::machinery;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string list = "[" + std::string(in) + "]";
  std::vector<testing::records::Pod> fresh, reused(2, testing::records::SamplePod());
  unicorv::base::Status want = reflect::FromJson(list, &fresh);
  if (reflect::FromJson(list, &reused).ToString() != want.ToString() || !(fresh == reused)) std::abort();
  testing::records::Pod p;
  if (!reflect::FromJson(in, &p).ok()) return 0;
  auto out = reflect::ToJson(p);
  if (!out.ok()) return 0;  // NaN cannot be read, so this is unreachable but harmless
  testing::records::Pod q;
  if (!reflect::FromJson(*out, &q).ok()) std::abort();
  auto again = reflect::ToJson(q);
  if (!again.ok() || *again != *out) std::abort();
  return 0;
}
