#include "machinery/runtime/serializer/streaming/ready_decoder.h"

namespace unicorv::machinery::runtime::serializer::streaming {

ReadyDecoder::ReadyDecoder(std::unique_ptr<framer::ReadCloser> body, framer::ReadyReader* ready,
                           std::unique_ptr<framer::FrameScanner> scanner, std::shared_ptr<const runtime::Decoder> decoder)
    : body_(std::move(body)), ready_(ready), scanner_(std::move(scanner)), decoder_(std::move(decoder)) {}

base::Result<std::optional<DecodeResult>> ReadyDecoder::TryDecode(const GroupVersionKind* defaults,
                                                                  const ObjectPtr& into) {
  constexpr size_t kChunk = 16 << 10;
  for (;;) {
    std::string_view data = std::string_view(buf_).substr(off_);
    framer::Scan s = scanner_->Next(data, ended_);
    if (s.frame) {
      auto got = decoder_->Decode(data.substr(s.begin, s.size), defaults, into);
      off_ += s.used;
      if (!got.ok()) return got.status();
      return std::optional<DecodeResult>(std::move(got).value());
    }
    off_ += s.used;
    if (s.too_long) return base::ResourceExhausted(std::string(kObjectTooLong));
    if (!s.status.ok()) return s.status;
    if (s.used > 0) continue;
    if (ended_) return framer::Eof();
    // More is needed: the used bytes go, then what the body has is appended.
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    // Read into the stack and appended: growing buf_ by the whole chunk would
    // zero it first, and a stream between events keeps no buffer to grow.
    char chunk[kChunk];
    framer::IoResult r = ready_->TryRead(std::span<char>(chunk, kChunk));
    buf_.append(chunk, r.n);
    if (framer::IsEof(r.status)) {
      ended_ = true;
    } else if (!r.status.ok()) {
      return r.status;
    } else if (r.n == 0) {
      // Nothing left over: a stream waiting for its next event keeps no buffer.
      if (buf_.empty()) std::string().swap(buf_);
      return std::optional<DecodeResult>();
    }
  }
}

}  // namespace unicorv::machinery::runtime::serializer::streaming
