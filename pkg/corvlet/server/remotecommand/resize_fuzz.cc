// Feeds a client's arbitrary resize stream to the decoder, once whole and
// once in pieces cut where the first byte says: both must hand over the
// same sizes in the same order, and no decoding may keep more than one
// event's bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/corvlet/server/remotecommand/remotecommand.h"

using namespace unicorv::pkg::corvlet::server::remotecommand;

namespace {

std::vector<std::pair<int, int>> Decoded(std::string_view in, size_t piece) {
  SizeQueue q;
  std::vector<std::pair<int, int>> got;
  q.Deliver([&](TerminalSize s) { got.emplace_back(s.Width, s.Height); });
  ResizeDecoder d(q, /*wait=*/false);
  for (size_t at = 0; at < in.size(); at += piece) {
    if (!d.Feed(in.substr(at, piece))) break;
  }
  d.End();
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = Decoded(in, in.size() + 1), cut = Decoded(in, piece);
  if (whole != cut) std::abort();
  // Each size took at least its two braces.
  if (whole.size() > in.size() / 2) std::abort();
  return 0;
}
