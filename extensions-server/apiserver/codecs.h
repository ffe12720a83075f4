// How custom resources travel without compiled types: JSON only, decoded
// into custom resource documents, written as the documents they are (status
// answers and watch events through the server's own JSON serializer), and
// copied, created, typed and defaulted as such documents (the record of
// registry/customresource; the names say "unstructured" for what they hold).
#pragma once

#include <memory>

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::extensions_server::apiserver {

namespace runtime = ::unicorv::machinery::runtime;

// Custom resources by their own apiVersion and kind, anything else by
// `delegate` (the server scheme).
class UnstructuredObjectTyper final : public runtime::ObjectTyper {
 public:
  explicit UnstructuredObjectTyper(const runtime::ObjectTyper* delegate) : delegate_(delegate) {}
  base::Result<runtime::ObjectKindsResult> ObjectKinds(const runtime::Object& obj) const override;
  bool Recognizes(const runtime::GroupVersionKind& gvk) const override;

 private:
  const runtime::ObjectTyper* delegate_;
};

class UnstructuredCreator final : public runtime::ObjectCreater {
 public:
  base::Result<runtime::ObjectPtr> New(const runtime::GroupVersionKind& gvk) const override;
};

// Through the JSON form; anything but a custom resource is refused
// ("UnstructuredCopier can't copy type ...").
class UnstructuredCopier final : public runtime::ObjectCopier {
 public:
  base::Result<runtime::ObjectPtr> Copy(const runtime::Object& obj) const override;
};

// Converts nothing: a copy relabeled with the target's group and version.
class CustomResourceConverter final : public runtime::ObjectConvertor {
 public:
  base::Status Convert(const runtime::Object& in, runtime::Object* out, const void* context) const override;
  base::Result<std::pair<std::string, std::string>> ConvertFieldLabel(std::string_view version, std::string_view kind,
                                                                     std::string_view label,
                                                                     std::string_view value) const override;
  base::Result<runtime::ObjectPtr> ConvertToVersion(const runtime::ObjectPtr& in,
                                                    const runtime::GroupVersioner& target) const override;
};

class UnstructuredDefaulter final : public runtime::ObjectDefaulter {
 public:
  explicit UnstructuredDefaulter(const runtime::ObjectDefaulter* delegate) : delegate_(delegate) {}
  void Default(runtime::Object* obj) const override;

 private:
  const runtime::ObjectDefaulter* delegate_;
};

// The one "application/json" entry of the server's codecs; encoders write
// custom resources as they are, decoders read into custom resources.
class UnstructuredNegotiatedSerializer final : public runtime::serializer::NegotiatedSerializer {
 public:
  std::vector<runtime::SerializerInfo> SupportedMediaTypes() const override;
  std::shared_ptr<const runtime::Encoder> EncoderForVersion(
      std::shared_ptr<const runtime::Encoder> encoder, std::shared_ptr<const runtime::GroupVersioner> target) const override;
  std::shared_ptr<const runtime::Decoder> DecoderToVersion(
      std::shared_ptr<const runtime::Decoder> decoder, std::shared_ptr<const runtime::GroupVersioner> target) const override;
};

}  // namespace unicorv::extensions_server::apiserver
