// Codec helpers: running encoders and decoders over byte strings, wrapping
// serializers, choosing a serializer by media type, the group versioners
// that tell a conversion which kind to produce, the start-up codec check,
// the query-value key mapper and list-of-text conversions the scheme
// registers, the unsafe object convertor, and field-by-name helpers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/conversion/converter.h"
#include "machinery/runtime/interfaces.h"

namespace unicorv::machinery::runtime {

class Scheme;

base::Result<std::string> Encode(const Encoder& e, const Object& obj);
base::Result<ObjectPtr> Decode(const Decoder& d, std::string_view data);
// Fails with "unable to decode %s into %v" when the decoder returns an
// object other than `into` itself.
base::Status DecodeInto(const Decoder& d, std::string_view data, const ObjectPtr& into);
// Ends the process on an encoding error.
std::string EncodeOrDie(const Encoder& e, const Object& obj);
// `into` when one of its kinds is `gvk`, else a new object of gvk.
base::Result<ObjectPtr> UseOrCreateObject(const ObjectTyper& t, const ObjectCreater& c, const GroupVersionKind& gvk,
                                          const ObjectPtr& into);

// Decodes with `decoder`; refuses to encode.
class NoopEncoder : public Serializer {
 public:
  explicit NoopEncoder(std::shared_ptr<const Decoder> d, std::string name = "Decoder") : d_(std::move(d)), name_(std::move(name)) {}
  base::Status Encode(const Object& obj, std::string* out) const override;
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override {
    return d_->Decode(data, defaults, into);
  }

 private:
  std::shared_ptr<const Decoder> d_;
  std::string name_;
};

// Base64 (standard alphabet, padded) around another serializer.
class Base64Serializer : public Serializer {
 public:
  Base64Serializer(std::shared_ptr<const Encoder> e, std::shared_ptr<const Decoder> d)
      : e_(std::move(e)), d_(std::move(d)) {}
  base::Status Encode(const Object& obj, std::string* out) const override;
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override;

 private:
  std::shared_ptr<const Encoder> e_;
  std::shared_ptr<const Decoder> d_;
};

class Framer;  // stream framing, provided by the streaming serializers

struct StreamSerializerInfo {
  bool EncodesAsText = false;
  std::shared_ptr<const runtime::Serializer> Serializer;
  std::shared_ptr<const runtime::Framer> Framer;
};

struct SerializerInfo {
  std::string MediaType;
  bool EncodesAsText = false;
  std::shared_ptr<const runtime::Serializer> Serializer;
  std::shared_ptr<const runtime::Serializer> PrettySerializer;
  std::shared_ptr<const StreamSerializerInfo> StreamSerializer;
};

// The first info whose media type is exactly `media_type`, else the first
// with an empty media type.
std::pair<SerializerInfo, bool> SerializerInfoForMediaType(const std::vector<SerializerInfo>& infos,
                                                           std::string_view media_type);

// Group versioners beside GroupVersion and GroupVersions.
const GroupVersioner& InternalGroupVersioner();
const GroupVersioner& DisabledGroupVersioner();
std::shared_ptr<const GroupVersioner> NewMultiGroupVersioner(const GroupVersion& gv,
                                                            std::vector<schema::GroupKind> group_kinds);

// Encodes `internal` and decodes a minimal document of each external kind.
base::Status CheckCodec(const Codec& c, const ObjectPtr& internal, const std::vector<GroupVersionKind>& externals);

// Query values into records: (JSON name of the destination, member name).
std::pair<std::string, std::string> JSONKeyMapper(std::string_view key, std::string_view src_tag,
                                                  std::string_view dest_tag);
// The list-of-text conversions (only the first text is read).
void RegisterListOfTextConversions(conversion::Converter& c);

// A convertor whose ConvertToVersion skips the copy of its input.
std::shared_ptr<const ObjectConvertor> UnsafeObjectConvertor(const Scheme* scheme);

// Field helpers by member name (promoted fields of inline members found).
// The value is converted between numeric types and between texts; any other
// mismatch fails with "couldn't assign/convert %v to %v".
base::Status SetField(const TypeInfo* vt, const void* value, Object* obj, std::string_view field);
base::Status GetField(const Object& obj, std::string_view field, const TypeInfo* vt, void* out);
template <typename V>
base::Status SetField(const V& value, Object* obj, std::string_view field) {
  return SetField(reflect::TypeOf<V>(), &value, obj, field);
}
template <typename V>
base::Status GetField(const Object& obj, std::string_view field, V* out) {
  return GetField(obj, field, reflect::TypeOf<V>(), out);
}
// The member itself (type and address), or an error.
base::Result<std::pair<const TypeInfo*, void*>> FieldPtr(Object* obj, std::string_view field);
// Resets the record to its zero value.
base::Status SetZeroValue(Object* obj);

}  // namespace unicorv::machinery::runtime
