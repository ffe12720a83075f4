// Feeds arbitrary bytes, split into one to three segments, to the log's
// decoder and handles each record as reading the log does, decoding the
// payloads without ending the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hoard/raft/raftpb/raft.h"
#include "hoard/wal/codec.h"
#include "hoard/wal/walpb/record.h"

namespace {

using namespace unicorv::hoard;

// Borrows its bytes rather than copying them, so the input buffer must outlive the reader.
class BytesReader final : public wal::ioutil::Reader {
 public:
  BytesReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  unicorv::base::Result<size_t> Read(void* out, size_t n) override {
    // Clamps to what is left, so a read at the end copies nothing and returns 0. pos_ never passes
    // n_, which keeps the unsigned subtraction from wrapping.
    size_t k = n < n_ - pos_ ? n : n_ - pos_;
    if (k > 0) std::memcpy(out, p_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the segment count: 7 gives 7 % 3 + 1 = 2.
  size_t segments = data[0] % 3 + 1;
  ++data;
  --size;
  std::vector<BytesReader> readers;
  std::vector<wal::DecoderInput> inputs;
  // inputs keeps pointers into readers, so the vector must not reallocate while it is filled.
  readers.reserve(segments);
  size_t part = size / segments;
  for (size_t i = 0; i < segments; ++i) {
    // The last segment takes the remainder: 11 bytes in 3 segments split into 3, 3 and 5.
    size_t n = i + 1 == segments ? size - part * i : part;
    readers.emplace_back(data + part * i, n);
    inputs.push_back({&readers.back(), static_cast<int64_t>(n)});
  }
  wal::Decoder d(std::move(inputs));
  wal::walpb::Record rec;
  for (int i = 0; i < 100000; ++i) {
    if (!d.Decode(&rec).ok()) break;
    // A record without Data is handled as an empty payload.
    std::string_view payload = rec.Data ? std::string_view(*rec.Data) : std::string_view();
    switch (rec.Type) {
      case wal::kEntryType: {
        raft::raftpb::Entry e;
        (void)e.Unmarshal(payload);
        break;
      }
      case wal::kStateType: {
        raft::raftpb::HardState h;
        (void)h.Unmarshal(payload);
        break;
      }
      case wal::kSnapshotType: {
        wal::walpb::Snapshot s;
        (void)s.Unmarshal(payload);
        break;
      }
      case wal::kCrcType:
        // Frames after a crc record are checked on from the value it carries.
        d.UpdateCRC(rec.Crc);
        break;
      default:
        break;
    }
    // Whatever decoded must encode again.
    (void)rec.Marshal();
  }
  (void)d.LastValidOffset();
  return 0;
}
