/*
 * Lets custom resources, which are held as unstructured JSON, pass through the same typer,
 * creator, copier, converter, defaulter and serializer interfaces as compiled-in types. Most of
 * these adapters first ask whether the object holds a CustomResource or CustomResourceList. If it
 * does, they work on it directly or through the unstructured JSON codec; otherwise they hand it to
 * a delegate or return an error. On the wire, the negotiated serializer offers JSON alone and
 * wraps an encoder and a decoder that make the same kind of choice for each call.
 */
#include "extensions-server/apiserver/codecs.h"

#include "extensions-server/apiserver/scheme.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "extensions-server/registry/customresource/types.h"
#include "server/endpoints/handlers/response.h"

namespace unicorv::extensions_server::apiserver {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace customresource = ::unicorv::extensions_server::registry::customresource;
using customresource::CustomResource;
using customresource::CustomResourceList;

namespace {

// Tests the C++ type held, not the group, version or kind, so an object with no kind set still
// counts.
bool IsUnstructured(const runtime::Object& obj) {
  return obj.As<CustomResource>() != nullptr || obj.As<CustomResourceList>() != nullptr;
}

// Status and watch events through the server's JSON serializer, everything
// else through the unstructured JSON codec.
class CREncoder final : public runtime::Encoder {
 public:
  base::Status Encode(const runtime::Object& obj, std::string* out) const override {
    if (obj.As<metav1::Status>() != nullptr || obj.As<metav1::WatchEvent>() != nullptr) {
      for (const auto& info : Codecs().SupportedMediaTypes()) {
        if (info.MediaType == "application/json") return info.Serializer->Encode(obj, out);
      }
      // A missing JSON entry is an error; these types never fall through to the unstructured codec
      // below.
      return base::Internal("unable to find json serializer for " + obj.TypeName());
    }
    return customresource::JSONCodecInstance().Encode(obj, out);
  }
};

// Option records (delete options of a collection delete) come with defaults
// in the custom resource's group version, which no scheme knows them in:
// they are read as the body's own group version when it names one, else as
// the meta group version, through the meta codecs, as the core server does.
const runtime::Decoder& MetaOptionsDecoder() {
  // Built once on first use and never freed, so the returned reference stays valid even during
  // static destruction.
  static const auto* d = [] {
    const auto& codecs = ::unicorv::server::endpoints::handlers::MetaCodecs();
    auto [info, found] = runtime::SerializerInfoForMediaType(codecs.SupportedMediaTypes(), "application/json");
    return new std::shared_ptr<const runtime::Decoder>(codecs.DecoderToVersion(
        info.Serializer, std::make_shared<runtime::GroupVersion>(metav1::kGroupName, "v1")));
  }();
  return **d;
}

// The type of the target object decides the route, not the body. A null target means a custom
// resource is expected.
class UnstructuredDecoder final : public runtime::Decoder {
 public:
  explicit UnstructuredDecoder(std::shared_ptr<const runtime::Decoder> delegate) : delegate_(std::move(delegate)) {}
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                             const runtime::ObjectPtr& into) const override {
    if (into && !IsUnstructured(*into)) {
      // Only the group and version are swapped. Defaults of group g, version v2, kind
      // DeleteOptions become the meta group, v1, DeleteOptions. Kinds the scheme knows, and calls
      // without defaults, go to the delegate.
      if (defaults && !Scheme().Recognizes(*defaults)) {
        const runtime::GroupVersionKind meta{metav1::kGroupName, "v1", defaults->Kind};
        return MetaOptionsDecoder().Decode(data, &meta, into);
      }
      return delegate_->Decode(data, defaults, into);
    }
    return customresource::JSONCodecInstance().Decode(data, defaults, into);
  }

 private:
  std::shared_ptr<const runtime::Decoder> delegate_;
};

}  // namespace

// A custom resource is its own source of kind information, so no scheme lookup happens. Kind is
// checked first: an object lacking both fields reports the missing kind.
base::Result<runtime::ObjectKindsResult> UnstructuredObjectTyper::ObjectKinds(const runtime::Object& obj) const {
  if (!IsUnstructured(obj)) return delegate_->ObjectKinds(obj);
  const runtime::GroupVersionKind gvk = obj.Kind();
  if (gvk.Kind.empty()) return base::InvalidArgument("Object 'Kind' is missing in unstructured object");
  if (gvk.Version.empty()) return base::InvalidArgument("Object 'apiVersion' is missing in unstructured object");
  return runtime::ObjectKindsResult{{gvk}, false};
}

bool UnstructuredObjectTyper::Recognizes(const runtime::GroupVersionKind& gvk) const {
  return delegate_->Recognizes(gvk);
}

// The kind is stamped without being checked, so this never fails, and a list kind also yields a
// CustomResource.
base::Result<runtime::ObjectPtr> UnstructuredCreator::New(const runtime::GroupVersionKind& gvk) const {
  auto obj = runtime::MakeObject(CustomResource{});
  obj->GetObjectKind().SetGroupVersionKind(gvk);
  return obj;
}

// Copies by a round trip through JSON, so only what the codec writes carries over. Codec errors
// reach the caller.
base::Result<runtime::ObjectPtr> UnstructuredCopier::Copy(const runtime::Object& obj) const {
  if (!IsUnstructured(obj)) return base::InvalidArgument("UnstructuredCopier can't copy type " + obj.TypeName());
  std::string buf;
  const auto& codec = customresource::JSONCodecInstance();
  UNICORV_RETURN_IF_ERROR(codec.Encode(obj, &buf));
  // The empty target must match the source type so that a list is decoded as a list. With null
  // defaults, the kind can come only from the encoded bytes.
  runtime::ObjectPtr into = obj.As<CustomResource>() ? runtime::MakeObject(CustomResource{})
                                                     : runtime::MakeObject(CustomResourceList{});
  UNICORV_ASSIGN_OR_RETURN(auto decoded, codec.Decode(buf, nullptr, into));
  return decoded.object;
}

// Plain assignment between equal types: the output also takes the input's kind and version, and no
// field is converted. A CustomResource into a CustomResourceList is refused.
base::Status CustomResourceConverter::Convert(const runtime::Object& in, runtime::Object* out, const void*) const {
  if (!IsUnstructured(in) || in.type() != out->type()) {
    return base::InvalidArgument("cannot convert " + in.TypeName() + " into " + out->TypeName());
  }
  *out = in;
  return base::OkStatus();
}

// Accepts every label: metadata.name with value a comes back as that same pair.
base::Result<std::pair<std::string, std::string>> CustomResourceConverter::ConvertFieldLabel(
    std::string_view, std::string_view, std::string_view label, std::string_view value) const {
  return std::pair<std::string, std::string>{std::string(label), std::string(value)};
}

base::Result<runtime::ObjectPtr> CustomResourceConverter::ConvertToVersion(const runtime::ObjectPtr& in,
                                                                           const runtime::GroupVersioner& target) const {
  if (!in || !IsUnstructured(*in)) {
    return base::InvalidArgument("cannot convert " + (in ? in->TypeName() : std::string("<nil>")) + " as a custom resource");
  }
  // The new version is stamped on a new Object, since the caller still holds the input.
  auto out = std::make_shared<runtime::Object>(*in);
  const runtime::GroupVersionKind kind = in->Kind();
  // Only the stamp changes: if the target picks v2 for a v1 object, the fields stay as they were.
  // If it picks nothing, the object keeps its kind and the call still succeeds.
  if (auto [picked, ok] = target.KindForGroupVersionKinds({kind}); ok) out->GetObjectKind().SetGroupVersionKind(picked);
  return out;
}

void UnstructuredDefaulter::Default(runtime::Object* obj) const {
  if (IsUnstructured(*obj)) return;
  delegate_->Default(obj);
}

// Without a JSON entry the list is empty, so nothing can be negotiated.
std::vector<runtime::SerializerInfo> UnstructuredNegotiatedSerializer::SupportedMediaTypes() const {
  for (const auto& info : Codecs().SupportedMediaTypes()) {
    if (info.MediaType == "application/json") return {info};
  }
  return {};
}

// The negotiated encoder is ignored, because CREncoder picks the serializer from the object at
// encode time.
std::shared_ptr<const runtime::Encoder> UnstructuredNegotiatedSerializer::EncoderForVersion(
    std::shared_ptr<const runtime::Encoder>, std::shared_ptr<const runtime::GroupVersioner> target) const {
  return Codecs().EncoderForVersion(std::make_shared<CREncoder>(), std::move(target));
}

// Unlike the encoder, the passed decoder is used, but only for typed targets. The target version
// applies to that delegate alone; custom resource bodies are decoded without it.
std::shared_ptr<const runtime::Decoder> UnstructuredNegotiatedSerializer::DecoderToVersion(
    std::shared_ptr<const runtime::Decoder> decoder, std::shared_ptr<const runtime::GroupVersioner> target) const {
  return std::make_shared<UnstructuredDecoder>(Codecs().DecoderToVersion(std::move(decoder), std::move(target)));
}

}  // namespace unicorv::extensions_server::apiserver
