/*
 * Blocking decode and encode of one object per frame, each through a buffer kept between calls.
 * Decoding gathers the pieces of a frame at the front of buf_ and hands the filled part to the
 * object decoder. After an oversized frame, reset_read_ carries over to the next call, which must
 * first drain what is left of it.
 */
#include "machinery/runtime/serializer/streaming/streaming.h"

#include <algorithm>

#include "fmt/format.h"

namespace unicorv::machinery::runtime::serializer::streaming {

Decoder::Decoder(std::unique_ptr<framer::ReadCloser> frames, std::shared_ptr<const runtime::Decoder> decoder,
                 size_t max_bytes)
    : reader_(std::move(frames)), decoder_(std::move(decoder)), buf_(kInitialBuffer, '\0'), max_bytes_(max_bytes) {}

base::Result<DecodeResult> Decoder::Decode(const GroupVersionKind* defaults, const ObjectPtr& into) {
  size_t base = 0;
  for (;;) {
    framer::IoResult r = reader_->Read(std::span<char>(buf_.data() + base, buf_.size() - base));
    if (framer::IsShortBuffer(r.status)) {
      // Without progress the loop could repeat this read forever.
      if (r.n == 0) {
        return base::DataLoss(fmt::format("got short buffer with n=0, base={}, cap={}", base, buf_.size()));
      }
      if (reset_read_) continue;  // the rest of an oversized frame is dropped
      if (buf_.size() < max_bytes_) {
        // Keeps the bytes read so far; the next read lands behind them.
        base += r.n;
        buf_.resize(std::min(buf_.size() * 2, std::max(max_bytes_, buf_.size())));
        continue;
      }
      reset_read_ = true;
      return base::ResourceExhausted("object to decode was longer than maximum allowed size");
    }
    if (!r.status.ok()) return r.status;
    // This read finished the oversized frame, so its bytes are discarded and the next frame starts
    // at 0.
    if (reset_read_) {
      reset_read_ = false;
      base = 0;
      continue;
    }
    base += r.n;
    break;
  }
  // The view points into buf_, which the next call overwrites.
  return decoder_->Decode(std::string_view(buf_.data(), base), defaults, into);
}

base::Status Decoder::Close() { return reader_->Close(); }

base::Status Encoder::Encode(const Object& obj) {
  // A failed encode returns before the later clear and may leave partial output behind.
  buf_.clear();
  UNICORV_RETURN_IF_ERROR(encoder_->Encode(obj, &buf_));
  framer::IoResult r = writer_->Write(buf_);
  buf_.clear();
  return r.status;
}

}  // namespace unicorv::machinery::runtime::serializer::streaming
