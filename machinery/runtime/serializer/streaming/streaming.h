// Object streams: the Framer contract that splits a byte stream into one
// frame per object, and the streaming decoder and encoder that read and
// write one object per frame.
//
// Thread safety: a decoder or encoder belongs to one stream and one thread.
#pragma once

#include <memory>
#include <string>

#include "machinery/runtime/interfaces.h"
#include "machinery/util/framer/framer.h"

namespace unicorv::machinery::runtime {

// Makes frame readers and writers of one stream format.
class Framer {
 public:
  virtual ~Framer() = default;
  virtual std::unique_ptr<util::framer::ReadCloser> NewFrameReader(
      std::unique_ptr<util::framer::ReadCloser> r) const = 0;
  // `w` must outlive the returned writer.
  virtual std::unique_ptr<util::framer::Writer> NewFrameWriter(util::framer::Writer* w) const = 0;
};

}  // namespace unicorv::machinery::runtime

namespace unicorv::machinery::runtime::serializer::streaming {

namespace framer = ::unicorv::machinery::util::framer;

inline constexpr size_t kInitialBuffer = 1024;
inline constexpr size_t kMaxObjectBytes = 1 << 20;

// Reads one whole frame into a buffer that grows by doubling up to 1 MiB and
// decodes it. A longer frame fails once with "object to decode was longer
// than maximum allowed size"; the next Decode skips the rest of it.
class Decoder {
 public:
  Decoder(std::unique_ptr<framer::ReadCloser> frames, std::shared_ptr<const runtime::Decoder> decoder,
          size_t max_bytes = kMaxObjectBytes);
  base::Result<DecodeResult> Decode(const GroupVersionKind* defaults, const ObjectPtr& into);
  base::Status Close();

 private:
  std::unique_ptr<framer::ReadCloser> reader_;
  std::shared_ptr<const runtime::Decoder> decoder_;
  std::string buf_;
  size_t max_bytes_;
  bool reset_read_ = false;
};

// Encodes one object into a reused buffer and writes it with one call, so a
// frame writer makes exactly one frame of it. The buffer is emptied after
// every write, also a failed one.
class Encoder {
 public:
  Encoder(framer::Writer* frames, std::shared_ptr<const runtime::Encoder> encoder)
      : writer_(frames), encoder_(std::move(encoder)) {}
  base::Status Encode(const Object& obj);

 private:
  framer::Writer* writer_;
  std::shared_ptr<const runtime::Encoder> encoder_;
  std::string buf_;
};

}  // namespace unicorv::machinery::runtime::serializer::streaming
