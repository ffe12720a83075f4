// The decoder of a watch answer: each frame is a watch event record whose
// type must be ADDED, MODIFIED, DELETED or ERROR and whose object is decoded
// with the client's own decoder. Made on a body that tells its readiness, it
// decodes without waiting and its stream watcher needs no thread; otherwise
// the stream watcher calls it on a thread of its own.
#pragma once

#include <memory>

#include "machinery/runtime/codec.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/streaming/ready_decoder.h"
#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/watch/stream_watcher.h"

namespace unicorv::client::rest::watch {

class Decoder final : public machinery::watch::Decoder {
 public:
  Decoder(std::unique_ptr<machinery::runtime::serializer::streaming::Decoder> frames,
          std::shared_ptr<const machinery::runtime::Decoder> embedded)
      : decoder_(std::move(frames)), embedded_(std::move(embedded)) {}
  Decoder(std::unique_ptr<machinery::runtime::serializer::streaming::ReadyDecoder> frames,
          std::shared_ptr<const machinery::runtime::Decoder> embedded)
      : ready_(std::move(frames)), embedded_(std::move(embedded)) {}

  machinery::watch::DecodedEvent Decode() override;
  // Closes the stream, which ends a Decode waiting for data.
  void Close() override;
  bool SetOnReady(std::function<void()> ready) override;
  std::optional<machinery::watch::DecodedEvent> TryDecode() override;

 private:
  // Resets the record each frame is decoded into.
  const machinery::runtime::ObjectPtr& Into();
  // The event of a record just decoded into Into().
  machinery::watch::DecodedEvent Event(const machinery::runtime::DecodeResult& got);

  std::unique_ptr<machinery::runtime::serializer::streaming::Decoder> decoder_;
  std::unique_ptr<machinery::runtime::serializer::streaming::ReadyDecoder> ready_;
  std::shared_ptr<const machinery::runtime::Decoder> embedded_;
  machinery::runtime::ObjectPtr into_;  // the event record Decode reuses
};

}  // namespace unicorv::client::rest::watch
