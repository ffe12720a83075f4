/*
 * Builds the serializers for one scheme and joins them into versioning codecs. The constructor
 * turns a table of format entries into the negotiation list, a recognizing decoder over the
 * serializers, and the JSON serializer that LegacyCodec writes with. The codec methods of
 * CodecFactory then meet in CodecForVersions, which fills in a target for a direction that lacks
 * one. DirectCodecFactory leaves that path and makes its own encoder and decoder wrappers.
 */
#include "machinery/runtime/serializer/codec_factory.h"

#include <set>

#include "machinery/runtime/serializer/json/json.h"
#include "machinery/runtime/serializer/protobuf/protobuf.h"
#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/runtime/serializer/versioning/versioning.h"

namespace unicorv::machinery::runtime::serializer {
namespace {

// One row for each wire format. A null pretty, framer or stream means that the format has no such
// variant. The framer is read only where stream is set, so a framer alone has no effect.
struct Entry {
  std::vector<std::string> accept;
  std::string content_type;
  bool text = false;
  std::shared_ptr<const Serializer> serializer;
  std::shared_ptr<const Serializer> pretty;
  std::shared_ptr<const Framer> framer;
  std::shared_ptr<const Serializer> stream;
};

// The row order is visible outside: it becomes the order of the media type list and the order in
// which the recognizer receives its decoders. JSON streams through its compact serializer, while
// protobuf uses a separate raw one.
std::vector<Entry> SerializersForScheme(const Scheme* s) {
  auto compact = json::NewSerializer(s, s, false);
  auto pretty = json::NewSerializer(s, s, true);
  auto yaml = json::NewYAMLSerializer(s, s);
  auto pb = std::make_shared<protobuf::Serializer>(s, s);
  auto raw = std::make_shared<protobuf::RawSerializer>(s, s);
  return {
      {{kContentTypeJSON}, kContentTypeJSON, true, compact, pretty, json::JSONFramer(), compact},
      {{kContentTypeYAML}, kContentTypeYAML, true, yaml, nullptr, nullptr, nullptr},
      {{kContentTypeProtobuf}, kContentTypeProtobuf, false, pb, nullptr, protobuf::LengthDelimitedFramer(), raw},
  };
}

}  // namespace

CodecFactory::CodecFactory(const Scheme* scheme) : scheme_(scheme), convertor_(UnsafeObjectConvertor(scheme)) {
  std::vector<Entry> entries = SerializersForScheme(scheme);
  std::vector<std::shared_ptr<const Decoder>> decoders;
  std::set<std::string> seen;
  for (const Entry& e : entries) {
    decoders.push_back(e.serializer);
    for (const std::string& mt : e.accept) {
      // The first entry to accept a media type keeps it. A later entry with the same type is left
      // out of negotiation but still takes part in recognition, since its serializer was pushed
      // above.
      if (!seen.insert(mt).second) continue;
      SerializerInfo info;
      info.MediaType = e.content_type;
      info.EncodesAsText = e.text;
      info.Serializer = e.serializer;
      info.PrettySerializer = e.pretty;
      // Where there is no stream serializer, as for YAML, info.StreamSerializer stays null, which
      // is how a caller sees that the format has no stream form.
      if (e.stream) {
        auto si = std::make_shared<StreamSerializerInfo>();
        si->EncodesAsText = e.text;
        si->Serializer = e.stream;
        si->Framer = e.framer;
        info.StreamSerializer = si;
      }
      accepts_.push_back(std::move(info));
      if (mt == kContentTypeJSON) legacy_ = e.serializer;
    }
  }
  // Keeps LegacyCodec supplied with an encoder if the table ever loses its JSON row; with the
  // present rows the loop has already set legacy_.
  if (!legacy_ && !entries.empty()) legacy_ = entries.front().serializer;
  universal_ = recognizer::NewDecoder(std::move(decoders));
}

std::shared_ptr<Codec> CodecFactory::CodecForVersions(std::shared_ptr<const Encoder> encoder,
                                                      std::shared_ptr<const Decoder> decoder,
                                                      std::shared_ptr<const GroupVersioner> encode,
                                                      std::shared_ptr<const GroupVersioner> decode) const {
  versioning::CodecParts p;
  p.encoder = std::move(encoder);
  p.decoder = std::move(decoder);
  p.convertor = convertor_;
  // The scheme plays four roles here and is passed as a plain pointer each time, so a codec must
  // not be used after the scheme is gone, even if the codec outlives the factory.
  p.creater = scheme_;
  p.copier = scheme_;
  p.typer = scheme_;
  p.defaulter = scheme_;
  p.encode_version = encode ? std::move(encode) : versioning::Static(DisabledGroupVersioner());
  p.decode_version = decode ? std::move(decode) : versioning::Static(InternalGroupVersioner());
  return versioning::NewCodec(std::move(p));
}

// An empty list is passed on as it stands, unlike in UniversalDecoder, which turns it into the
// internal version.
std::shared_ptr<Codec> CodecFactory::LegacyCodec(std::vector<GroupVersion> versions) const {
  return CodecForVersions(legacy_, universal_, std::make_shared<schema::GroupVersions>(std::move(versions)),
                          versioning::Static(InternalGroupVersioner()));
}

std::shared_ptr<const Decoder> CodecFactory::UniversalDecoder(std::vector<GroupVersion> versions) const {
  std::shared_ptr<const GroupVersioner> target;
  if (versions.empty()) {
    target = versioning::Static(InternalGroupVersioner());
  } else {
    target = std::make_shared<schema::GroupVersions>(std::move(versions));
  }
  // With no encoder the codec can only decode; returning it as a Decoder keeps Encode out of the
  // caller's reach.
  return CodecForVersions(nullptr, universal_, versioning::Static(DisabledGroupVersioner()), target);
}

std::shared_ptr<const Encoder> CodecFactory::EncoderForVersion(std::shared_ptr<const Encoder> encoder,
                                                               std::shared_ptr<const GroupVersioner> target) const {
  // Only the encoding half is filled. A null target reaches CodecForVersions as null and so
  // selects encoding without conversion.
  return CodecForVersions(std::move(encoder), nullptr, std::move(target), nullptr);
}

std::shared_ptr<const Decoder> CodecFactory::DecoderToVersion(std::shared_ptr<const Decoder> decoder,
                                                              std::shared_ptr<const GroupVersioner> target) const {
  // The mirror of EncoderForVersion: only the decoding half is filled, and a null target selects
  // the internal version.
  return CodecForVersions(nullptr, std::move(decoder), nullptr, std::move(target));
}

std::shared_ptr<const Encoder> DirectCodecFactory::EncoderForVersion(std::shared_ptr<const Encoder> encoder,
                                                                     std::shared_ptr<const GroupVersioner> target) const {
  // The scheme is handed over along with the target because the encoder has to look up the
  // registered kind of the object it labels.
  return std::make_shared<versioning::DirectEncoder>(std::move(target), std::move(encoder), factory_.scheme());
}

std::shared_ptr<const Decoder> DirectCodecFactory::DecoderToVersion(std::shared_ptr<const Decoder> decoder,
                                                                    std::shared_ptr<const GroupVersioner>) const {
  return std::make_shared<versioning::DirectDecoder>(std::move(decoder));
}

}  // namespace unicorv::machinery::runtime::serializer
