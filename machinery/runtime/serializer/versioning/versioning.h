// The versioning codec: a serializer wrapped with conversion. Decoding reads
// whatever version the data carries, decodes embedded objects, applies the
// registered defaults and converts into the target object or the version the
// decode target chooses. Encoding converts into the version the encode target
// chooses and writes that.
//
// Encoding never changes the object it is given: the apiVersion and kind that
// the written form carries are set on a copy (or on the converted object the
// conversion made), so an object shared with other threads (a cache entry, a
// watch event) can be encoded while others read it.
//
// Thread safety: codecs hold only their configuration; any number of threads.
#pragma once

#include <functional>
#include <memory>

#include "machinery/runtime/interfaces.h"

namespace unicorv::machinery::runtime::serializer::versioning {

// Records that embed other objects as raw data opt in here: `encode` turns
// the embedded objects into raw bytes with the given encoder before the outer
// record is written; `decode` turns raw bytes back into objects after it was
// read. A type may be registered while other threads encode and decode:
// readers keep the table they started with.
struct NestedObjectCodec {
  std::function<base::Status(Object*, const Encoder&)> encode;
  std::function<base::Status(Object*, const Decoder&)> decode;
};
void RegisterNestedObjectCodec(const TypeInfo* t, NestedObjectCodec c);

// Objects of these types (unstructured objects) go to the encoder unchanged:
// no typing, no conversion, no labelling. Unknown always does. Either may
// be registered while other threads encode and decode.
void RegisterPassThroughType(const TypeInfo* t);

struct CodecParts {
  std::shared_ptr<const Encoder> encoder;  // none: decode only
  std::shared_ptr<const Decoder> decoder;  // none: encode only
  std::shared_ptr<const ObjectConvertor> convertor;
  const ObjectCreater* creater = nullptr;
  const ObjectCopier* copier = nullptr;
  const ObjectTyper* typer = nullptr;
  const ObjectDefaulter* defaulter = nullptr;  // may be null
  std::shared_ptr<const GroupVersioner> encode_version;  // null: no conversion on encode
  std::shared_ptr<const GroupVersioner> decode_version;
};

std::shared_ptr<Codec> NewCodec(CodecParts parts);

// Labels objects with their registered kind (the one `version` picks when
// it is one of them, else the first) and writes them without conversion. It answers the typer's
// questions with the typer it holds.
class DirectEncoder : public Encoder, public ObjectTyper {
 public:
  DirectEncoder(std::shared_ptr<const GroupVersioner> version, std::shared_ptr<const Encoder> encoder,
                const ObjectTyper* typer)
      : version_(std::move(version)), encoder_(std::move(encoder)), typer_(typer) {}
  base::Status Encode(const Object& obj, std::string* out) const override;
  base::Result<ObjectKindsResult> ObjectKinds(const Object& obj) const override { return typer_->ObjectKinds(obj); }
  bool Recognizes(const GroupVersionKind& gvk) const override { return typer_->Recognizes(gvk); }

 private:
  std::shared_ptr<const GroupVersioner> version_;
  std::shared_ptr<const Encoder> encoder_;
  const ObjectTyper* typer_;
};

// Decodes and clears the decoded object's apiVersion and kind.
class DirectDecoder : public Decoder {
 public:
  explicit DirectDecoder(std::shared_ptr<const Decoder> d) : decoder_(std::move(d)) {}
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override;

 private:
  std::shared_ptr<const Decoder> decoder_;
};

// A GroupVersioner that is a process-lifetime singleton, as a shared pointer.
std::shared_ptr<const GroupVersioner> Static(const GroupVersioner& v);

}  // namespace unicorv::machinery::runtime::serializer::versioning
