/*
 * Builds the codec that carries one resource between its stored bytes and its objects in memory.
 * The media type picks a serializer out of the configured factory; the encoder made from it
 * converts to the storage version, and a recognizing decoder converts what it reads to the memory
 * version. The two directions are built separately and joined at the end in one object that
 * forwards Encode and Decode.
 */
#include "server/server/storage/storage_codec.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/rest/url_util.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/serializer/recognizer/recognizer.h"

namespace unicorv::server::server::storage {

namespace serializer = ::unicorv::machinery::runtime::serializer;
using base::strings::Quote;

namespace {

// One encoder and one decoder used together.
class PairCodec final : public runtime::Codec {
 public:
  PairCodec(std::shared_ptr<const runtime::Encoder> e, std::shared_ptr<const runtime::Decoder> d)
      : e_(std::move(e)), d_(std::move(d)) {}
  base::Status Encode(const runtime::Object& obj, std::string* out) const override { return e_->Encode(obj, out); }
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                             const runtime::ObjectPtr& into) const override {
    return d_->Decode(data, defaults, into);
  }

 private:
  std::shared_ptr<const runtime::Encoder> e_;
  std::shared_ptr<const runtime::Decoder> d_;
};

}  // namespace

base::Result<std::shared_ptr<const runtime::Codec>> NewStorageCodec(const StorageCodecConfig& c) {
  auto parsed = ::unicorv::client::rest::ParseMediaType(c.StorageMediaType);
  if (!parsed.ok()) return base::InvalidArgument(fmt::format("{} is not a valid mime-type", Quote(c.StorageMediaType)));
  // Parameters are dropped, so "application/json; charset=utf-8" looks up the serializer of
  // "application/json".
  std::string media_type = parsed->type;
  // The replacement comes before the lookup, so the encoder below follows it as well.
  if (c.Config.Type == storagebackend::kStorageTypeHoard2 && media_type != serializer::kContentTypeJSON) {
    base::LogWarning("storage type {} does not support media type {}, using {}", Quote(c.Config.Type),
                     Quote(media_type), Quote(serializer::kContentTypeJSON));
    media_type = serializer::kContentTypeJSON;
  }
  if (c.StorageSerializer == nullptr) return base::InvalidArgument("no storage serializer");
  auto [info, found] = runtime::SerializerInfoForMediaType(c.StorageSerializer->SupportedMediaTypes(), media_type);
  if (!found) return base::InvalidArgument(fmt::format("unable to find serializer for {}", Quote(media_type)));

  std::shared_ptr<const runtime::Encoder> encoder = info.Serializer;
  // The decorator gets the bare serializer; the version conversion is added around its result
  // further down.
  if (c.EncoderDecoratorFn) encoder = c.EncoderDecoratorFn(encoder);

  auto universal = c.StorageSerializer->UniversalDeserializer();
  // Besides the chosen serializer come the universal deserializer and a base64 layer over it,
  // which lets data in another media type than the configured one still be read. The decorator may
  // replace the whole list.
  std::vector<std::shared_ptr<const runtime::Decoder>> decoders{
      info.Serializer, universal, std::make_shared<runtime::Base64Serializer>(nullptr, universal)};
  if (c.DecoderDecoratorFn) decoders = c.DecoderDecoratorFn(std::move(decoders));

  // An empty kind stands for the whole group. Both groups are listed because cohabitation can make
  // them differ, as when apps objects are stored under extensions.
  auto encode_to = runtime::NewMultiGroupVersioner(
      c.StorageVersion, {runtime::schema::GroupKind{c.StorageVersion.Group, ""},
                         runtime::schema::GroupKind{c.MemoryVersion.Group, ""}});
  auto decode_to = runtime::NewMultiGroupVersioner(
      c.MemoryVersion, {runtime::schema::GroupKind{c.MemoryVersion.Group, ""},
                        runtime::schema::GroupKind{c.StorageVersion.Group, ""}});
  auto enc = c.StorageSerializer->EncoderForVersion(encoder, encode_to);
  auto dec = c.StorageSerializer->DecoderToVersion(serializer::recognizer::NewDecoder(std::move(decoders)), decode_to);
  return std::shared_ptr<const runtime::Codec>(std::make_shared<PairCodec>(std::move(enc), std::move(dec)));
}

}  // namespace unicorv::server::server::storage
