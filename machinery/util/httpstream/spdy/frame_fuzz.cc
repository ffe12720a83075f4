// Feeds arbitrary bytes to the frame reader, in pieces, and to the one-shot
// header block inflater; neither may hold more than its limits allow.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "machinery/util/httpstream/spdy/frame.h"

using namespace unicorv::machinery::util::httpstream::spdy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  constexpr size_t kLimit = 4096;
  auto out = InflateOnce(in, kLimit);
  if (out.ok() && out->size() > kLimit) std::abort();
  if (out.ok()) (void)ParseHeaderBlock(*out);

  Limits limits{.max_frame_bytes = kLimit, .max_header_block_bytes = kLimit};
  FrameReader r(limits);
  size_t at = 0;
  ByteSource src = [&](char* buf, size_t n) -> unicorv::base::Result<size_t> {
    size_t k = std::min({n, size_t{7}, in.size() - at});
    std::copy_n(in.data() + at, k, buf);
    at += k;
    return k;
  };
  for (int i = 0; i < 10000; ++i) {
    auto f = r.ReadFrame(src);
    if (!f.ok()) break;
    if (f->data.size() > kLimit) std::abort();
    size_t hb = 0;
    for (const auto& [k, v] : f->headers) hb += k.size() + v.size();
    if (hb > kLimit) std::abort();
  }
  return 0;
}
