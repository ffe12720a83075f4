// Feeds arbitrary bytes to both frame readers with a small buffer, so frames
// arrive in pieces, and checks the counts they report; then to both frame
// scanners, whole and in pieces of a size the input picks, which must find
// the same frames, skip the same too-long ones and end the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/util/framer/framer.h"
#include "machinery/util/framer/scanner.h"

using namespace unicorv::machinery::util::framer;

namespace {

struct Scanned {
  std::vector<std::string> frames;
  int too_long = 0;
  const unicorv::base::ErrorKind* end = nullptr;  // how the stream ended
  bool operator==(const Scanned&) const = default;
};

Scanned ScanAll(FrameScanner& s, std::string_view in, size_t step) {
  Scanned out;
  std::string buf;
  size_t fed = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    const bool ended = fed == in.size();
    Scan r = s.Next(buf, ended);
    if (r.used > buf.size()) std::abort();
    if (r.frame) {
      if (r.begin + r.size > r.used) std::abort();
      out.frames.emplace_back(buf.substr(r.begin, r.size));
    }
    if (r.too_long) ++out.too_long;
    buf.erase(0, r.used);
    if (!r.status.ok()) {
      out.end = r.status.kind();
      return out;
    }
    if (!r.frame && !r.too_long && r.used == 0) {
      // More bytes are needed; at the end a scanner must say how it ended.
      if (ended) std::abort();
      const size_t n = std::min(step, in.size() - fed);
      buf.append(in.substr(fed, n));
      fed += n;
    }
  }
  std::abort();  // no progress
}

}  // namespace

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
  const size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (int json = 0; json < 2; ++json) {
    auto make = [json] { return json ? NewJSONFrameScanner(64) : NewLengthDelimitedFrameScanner(64); };
    auto whole = make();
    auto pieces = make();
    if (!(ScanAll(*whole, in, in.size() + 1) == ScanAll(*pieces, in, step))) std::abort();
  }
  return 0;
}
