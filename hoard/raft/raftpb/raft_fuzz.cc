// Decodes arbitrary bytes as every record; whatever decodes must re-encode to
// bytes that decode to the same record, with Size() matching.
#include <cstdint>
#include <cstdlib>

#include "hoard/raft/raftpb/raft.h"

namespace {

template <typename R>
void RoundTrip(std::string_view in) {
  R r;
  if (!r.Unmarshal(in).ok()) return;
  std::string out = r.Marshal();
  if (out.size() != r.Size()) std::abort();
  R back;
  if (!back.Unmarshal(out).ok()) std::abort();
  if (!(back == r)) std::abort();
  if (back.Marshal() != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::raft::raftpb;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<Entry>(in);
  RoundTrip<HardState>(in);
  RoundTrip<ConfState>(in);
  RoundTrip<ConfChange>(in);
  RoundTrip<SnapshotMetadata>(in);
  RoundTrip<Snapshot>(in);
  RoundTrip<Message>(in);
  return 0;
}
