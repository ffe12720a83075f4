// The codec factory of a scheme: one serializer per wire format (JSON, YAML,
// protobuf), the media types for content negotiation, a universal
// deserializer that recognizes the format of incoming bytes by itself, and
// versioning codecs that convert between the internal and the versioned forms.
//
// Thread safety: a factory is immutable once built; its serializers and codecs
// may be used by any number of threads, provided the scheme is complete
// before the first use. The scheme must outlive the factory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machinery/runtime/codec.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/recognizer/recognizer.h"

namespace unicorv::machinery::runtime::serializer {

inline constexpr char kContentTypeJSON[] = "application/json";
inline constexpr char kContentTypeYAML[] = "application/yaml";
inline constexpr char kContentTypeProtobuf[] = "application/vnd.corvane.protobuf";

// What content negotiation needs of a set of serializers.
class NegotiatedSerializer {
 public:
  virtual ~NegotiatedSerializer() = default;
  virtual std::vector<SerializerInfo> SupportedMediaTypes() const = 0;
  // The same list where the serializer keeps it for its life (each request's
  // negotiation reads it without a copy); null where it is made at each call.
  virtual const std::vector<SerializerInfo>* KeptMediaTypes() const { return nullptr; }
  virtual std::shared_ptr<const Encoder> EncoderForVersion(std::shared_ptr<const Encoder> encoder,
                                                           std::shared_ptr<const GroupVersioner> target) const = 0;
  virtual std::shared_ptr<const Decoder> DecoderToVersion(std::shared_ptr<const Decoder> decoder,
                                                          std::shared_ptr<const GroupVersioner> target) const = 0;
};

class CodecFactory : public NegotiatedSerializer {
 public:
  explicit CodecFactory(const Scheme* scheme);

  // JSON (pretty and stream variants), YAML, protobuf (stream variant).
  std::vector<SerializerInfo> SupportedMediaTypes() const override { return accepts_; }
  const std::vector<SerializerInfo>* KeptMediaTypes() const override { return &accepts_; }
  // Decodes any supported format into the type the data names; no conversion
  // and no defaulting.
  std::shared_ptr<const recognizer::RecognizingDecoder> UniversalDeserializer() const { return universal_; }
  // Writes compact JSON in `versions`, reads any format into the internal
  // version.
  std::shared_ptr<Codec> LegacyCodec(std::vector<GroupVersion> versions) const;
  // Reads any format, defaults and converts to `versions` (none: internal).
  std::shared_ptr<const Decoder> UniversalDecoder(std::vector<GroupVersion> versions = {}) const;
  // A missing encode target means no conversion on encoding; a missing decode
  // target means the internal version.
  std::shared_ptr<Codec> CodecForVersions(std::shared_ptr<const Encoder> encoder, std::shared_ptr<const Decoder> decoder,
                                          std::shared_ptr<const GroupVersioner> encode,
                                          std::shared_ptr<const GroupVersioner> decode) const;
  std::shared_ptr<const Encoder> EncoderForVersion(std::shared_ptr<const Encoder> encoder,
                                                   std::shared_ptr<const GroupVersioner> target) const override;
  std::shared_ptr<const Decoder> DecoderToVersion(std::shared_ptr<const Decoder> decoder,
                                                  std::shared_ptr<const GroupVersioner> target) const override;

  const Scheme* scheme() const { return scheme_; }

 private:
  const Scheme* scheme_;
  std::shared_ptr<const ObjectConvertor> convertor_;
  std::vector<SerializerInfo> accepts_;
  std::shared_ptr<const recognizer::RecognizingDecoder> universal_;
  std::shared_ptr<const Serializer> legacy_;
};

// Codecs without conversion: the encoder labels objects with their registered
// kind, the decoder clears the decoded kind.
class DirectCodecFactory : public NegotiatedSerializer {
 public:
  explicit DirectCodecFactory(const CodecFactory& f) : factory_(f) {}
  std::vector<SerializerInfo> SupportedMediaTypes() const override { return factory_.SupportedMediaTypes(); }
  const std::vector<SerializerInfo>* KeptMediaTypes() const override { return factory_.KeptMediaTypes(); }
  std::shared_ptr<const Encoder> EncoderForVersion(std::shared_ptr<const Encoder> encoder,
                                                   std::shared_ptr<const GroupVersioner> target) const override;
  // The target is ignored.
  std::shared_ptr<const Decoder> DecoderToVersion(std::shared_ptr<const Decoder> decoder,
                                                  std::shared_ptr<const GroupVersioner> target) const override;
  const CodecFactory& factory() const { return factory_; }

 private:
  CodecFactory factory_;
};

// One serializer presented as a negotiated serializer; encoders and decoders
// are handed back unchanged.
class NegotiatedSerializerWrapper : public NegotiatedSerializer {
 public:
  explicit NegotiatedSerializerWrapper(SerializerInfo info) : info_(std::move(info)) {}
  std::vector<SerializerInfo> SupportedMediaTypes() const override { return {info_}; }
  std::shared_ptr<const Encoder> EncoderForVersion(std::shared_ptr<const Encoder> encoder,
                                                   std::shared_ptr<const GroupVersioner>) const override {
    return encoder;
  }
  std::shared_ptr<const Decoder> DecoderToVersion(std::shared_ptr<const Decoder> decoder,
                                                  std::shared_ptr<const GroupVersioner>) const override {
    return decoder;
  }

 private:
  SerializerInfo info_;
};

}  // namespace unicorv::machinery::runtime::serializer
