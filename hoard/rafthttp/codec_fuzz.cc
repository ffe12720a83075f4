// Feeds arbitrary bytes from a peer to both stream decoders; every input must
// end in a decode error or the end of the stream, never a crash or an
// allocation beyond the bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hoard/rafthttp/codec.h"

namespace {

class BytesReader : public unicorv::hoard::pkg::ioutil::Reader {
 public:
  BytesReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  unicorv::base::Result<size_t> Read(void* p, size_t n) override {
    n = std::min(n, n_ - pos_);
    std::memcpy(p, d_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::rafthttp;
  {
    BytesReader r(data, size);
    MessageDecoder d(r);
    for (int i = 0; i < 64 && d.Decode().ok(); ++i) {
    }
  }
  {
    BytesReader r(data, size);
    MsgAppV2Decoder d(r, 2, 1);
    for (int i = 0; i < 64 && d.Decode().ok(); ++i) {
    }
  }
  return 0;
}
