// The non-blocking side of the streaming decoder (streaming.h): frames found
// by a scanner in a body that tells its readiness, decoded one at a time
// without waiting.
//
// Thread safety: TryDecode belongs to one thread at a time; Close may come
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/util/framer/ready.h"
#include "machinery/util/framer/scanner.h"

namespace unicorv::machinery::runtime {

// A Framer whose frames can also be scanned without waiting; a stream format
// offers it by deriving from both.
class ScanningFramer {
 public:
  virtual ~ScanningFramer() = default;
  virtual std::unique_ptr<util::framer::FrameScanner> NewFrameScanner(size_t max_frame) const = 0;
};

}  // namespace unicorv::machinery::runtime

namespace unicorv::machinery::runtime::serializer::streaming {

// The text of a frame longer than the decoder's maximum, as Decoder's.
inline constexpr std::string_view kObjectTooLong = "object to decode was longer than maximum allowed size";

// As Decoder, without waiting: decodes each whole frame the scanner finds,
// with Decoder's limit and errors. It reads from the body only while no
// whole frame is buffered, so bytes it does not need stay with the body (and
// its flow control).
class ReadyDecoder {
 public:
  // `ready` is `body`'s readiness (the same object).
  ReadyDecoder(std::unique_ptr<framer::ReadCloser> body, framer::ReadyReader* ready,
               std::unique_ptr<framer::FrameScanner> scanner, std::shared_ptr<const runtime::Decoder> decoder);
  // As framer::ReadyReader::SetOnReady: tells when TryDecode may find more.
  void SetOnReady(std::function<void()> ready) { ready_->SetOnReady(std::move(ready)); }
  // Never waits: the next object, nothing when no whole frame is there yet,
  // or an error (framer::Eof() at the end of the stream).
  base::Result<std::optional<DecodeResult>> TryDecode(const GroupVersionKind* defaults, const ObjectPtr& into);
  base::Status Close() { return body_->Close(); }

 private:
  std::unique_ptr<framer::ReadCloser> body_;
  framer::ReadyReader* ready_;
  std::unique_ptr<framer::FrameScanner> scanner_;
  std::shared_ptr<const runtime::Decoder> decoder_;
  std::string buf_;  // bytes read; those before off_ are used
  size_t off_ = 0;
  bool ended_ = false;
};

}  // namespace unicorv::machinery::runtime::serializer::streaming
