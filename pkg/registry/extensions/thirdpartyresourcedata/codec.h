// The wire side of one installed third-party kind K in group version G/V.
// Its objects are JSON documents with "kind", "apiVersion", "metadata" and
// any other members; inside the server each is a ThirdPartyResourceData
// record: the metadata parsed from the document, and the document's bytes.
//
// - CodecFactory, Decoder, Encoder turn bodies into records and records into
//   bodies, JSON only; everything else goes to the ordinary codecs.
// - Creater makes the records the handlers ask for.
// - Mapper answers for K and maps the installer's requests onto the
//   extensions kind ThirdPartyResourceData.
// - ObjectConverter leaves records unconverted; ParameterCodec reads and
//   writes query options as core "v1" options.
//
// Thread safety: all immutable after construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machinery/api/meta/restmapper.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace runtime = ::unicorv::machinery::runtime;
namespace meta = ::unicorv::machinery::api::meta;
using runtime::GroupVersion;
using runtime::GroupVersionKind;

class CodecFactory final : public runtime::serializer::NegotiatedSerializer {
 public:
  CodecFactory(std::shared_ptr<const runtime::serializer::NegotiatedSerializer> delegate, std::string kind,
               GroupVersion encode_gv)
      : delegate_(std::move(delegate)), kind_(std::move(kind)), encode_gv_(std::move(encode_gv)) {}
  // Only the delegate's "application/json" entry.
  std::vector<runtime::SerializerInfo> SupportedMediaTypes() const override;
  std::shared_ptr<const runtime::Encoder> EncoderForVersion(std::shared_ptr<const runtime::Encoder> encoder,
                                                            std::shared_ptr<const runtime::GroupVersioner> target) const override;
  std::shared_ptr<const runtime::Decoder> DecoderToVersion(std::shared_ptr<const runtime::Decoder> decoder,
                                                           std::shared_ptr<const runtime::GroupVersioner> target) const override;

 private:
  std::shared_ptr<const runtime::serializer::NegotiatedSerializer> delegate_;
  std::string kind_;
  GroupVersion encode_gv_;
};

class Decoder final : public runtime::Decoder {
 public:
  Decoder(std::shared_ptr<const runtime::Decoder> delegate, std::string kind)
      : delegate_(std::move(delegate)), kind_(std::move(kind)) {}
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                             const runtime::ObjectPtr& into) const override;

 private:
  base::Result<runtime::DecodeResult> ReadDocument(std::string_view data) const;
  std::shared_ptr<const runtime::Decoder> delegate_;
  std::string kind_;
};

class Encoder final : public runtime::Encoder {
 public:
  Encoder(std::shared_ptr<const runtime::Encoder> delegate, GroupVersionKind gvk)
      : delegate_(std::move(delegate)), gvk_(std::move(gvk)) {}
  base::Status Encode(const runtime::Object& obj, std::string* out) const override;

 private:
  std::shared_ptr<const runtime::Encoder> delegate_;
  GroupVersionKind gvk_;
};

class Creater final : public runtime::ObjectCreater {
 public:
  Creater(std::string group, std::string version, const runtime::ObjectCreater* delegate)
      : group_(std::move(group)), version_(std::move(version)), delegate_(delegate) {}
  base::Result<runtime::ObjectPtr> New(const GroupVersionKind& gvk) const override;

 private:
  std::string group_, version_;
  const runtime::ObjectCreater* delegate_;
};

class Mapper final : public meta::RESTMapper {
 public:
  Mapper(std::shared_ptr<const meta::RESTMapper> delegate, std::string kind, std::string version, std::string group);
  meta::MapResult<GroupVersionKind> KindFor(const runtime::schema::GroupVersionResource& r) const override;
  meta::MapResult<std::vector<GroupVersionKind>> KindsFor(const runtime::schema::GroupVersionResource& r) const override;
  meta::MapResult<meta::RESTMapping> RESTMappingFor(const runtime::schema::GroupKind& gk,
                                                    const std::vector<std::string>& versions) const override;
  meta::MapResult<std::vector<meta::RESTMapping>> RESTMappings(const runtime::schema::GroupKind& gk,
                                                               const std::vector<std::string>& versions) const override;
  meta::MapResult<runtime::schema::GroupVersionResource> ResourceFor(
      const runtime::schema::GroupVersionResource& r) const override;
  meta::MapResult<std::string> ResourceSingularizer(const std::string& resource) const override;
  meta::MapResult<std::vector<runtime::schema::GroupVersionResource>> ResourcesFor(
      const runtime::schema::GroupVersionResource& r) const override;
  std::string String() const override;

 private:
  bool Matches(const runtime::schema::GroupVersionResource& r) const;
  std::shared_ptr<const meta::RESTMapper> delegate_;
  std::string kind_, version_, group_, plural_;
};

class ObjectConverter final : public runtime::ObjectConvertor {
 public:
  explicit ObjectConverter(std::shared_ptr<runtime::ObjectConvertor> converter) : converter_(std::move(converter)) {}
  base::Status Convert(const runtime::Object& in, runtime::Object* out, const void* context) const override;
  base::Result<std::pair<std::string, std::string>> ConvertFieldLabel(std::string_view version, std::string_view kind,
                                                                     std::string_view label,
                                                                     std::string_view value) const override;
  base::Result<runtime::ObjectPtr> ConvertToVersion(const runtime::ObjectPtr& in,
                                                    const runtime::GroupVersioner& target) const override;

 private:
  std::shared_ptr<runtime::ObjectConvertor> converter_;
};

class ParameterCodec final : public runtime::ParameterCodec {
 public:
  explicit ParameterCodec(const runtime::ParameterCodec* delegate) : delegate_(delegate) {}
  base::Status DecodeParameters(const runtime::QueryValues& params, const GroupVersion& from,
                                runtime::Object* into) const override;
  base::Result<runtime::QueryValues> EncodeParameters(const runtime::ObjectPtr& obj, const GroupVersion& to) const override;

 private:
  const runtime::ParameterCodec* delegate_;
};

struct ThirdPartyObject {
  bool is = false;
  GroupVersionKind kind;
};
// Whether a document (JSON or YAML) belongs to a registered third-party
// group version; with `defaults`, whether their group version is one.
base::Result<ThirdPartyObject> IsThirdPartyObject(std::string_view data, const GroupVersionKind* defaults);

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
