// Feeds arbitrary bytes to both frame readers with a small buffer, so frames
// arrive in pieces, and checks the counts they report.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "machinery/util/framer/framer.h"

using namespace unicorv::machinery::util::framer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  for (int json = 0; json < 2; ++json) {
    auto src = std::make_unique<StringReader>(in);
    auto r = json ? NewJSONFrameReader(std::move(src)) : NewLengthDelimitedFrameReader(std::move(src));
    char buf[7];
    size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      IoResult res = r->Read(buf);
      if (res.n > sizeof(buf)) std::abort();
      total += res.n;
      if (!res.status.ok() && !IsShortBuffer(res.status)) break;
      if (IsShortBuffer(res.status) && res.n == 0) break;
    }
    if (total > size) std::abort();
  }
  return 0;
}
