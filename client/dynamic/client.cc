/*
 * Sends reads, writes and watches for one API resource through a REST client, with the objects
 * kept untyped. NewClient combines the caller's config with the JSON settings from ContentConfig
 * and wraps the REST client built from them. The request methods of ResourceClient put together a
 * call from ns_ and resource_. Those that return a single object finish in Into, which decodes the
 * answer and separates it from the error; List, Watch and the deletes finish their requests
 * themselves.
 */
#include "client/dynamic/client.h"

#include "client/dynamic/codec.h"
#include "client/rest/request.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::dynamic {
namespace {

namespace serializer = machinery::runtime::serializer;

// Frames watch streams; the events' objects are decoded untyped.
const serializer::CodecFactory& StreamCodecs() {
  // Built once, on first use, and never destroyed, so references to it stay valid until the
  // process ends.
  static const auto& f = *[] {
    auto* s = new runtime::Scheme;
    metav1::AddToGroupVersion(s, metav1::Unversioned());
    return new serializer::CodecFactory(s);
  }();
  return f;
}

runtime::ObjectPtr Obj(const Unstructured& u) { return runtime::MakeObject(u); }

}  // namespace

rest::ContentConfig ContentConfig() {
  runtime::SerializerInfo info;
  for (const auto& i : StreamCodecs().SupportedMediaTypes()) {
    if (i.MediaType == serializer::kContentTypeJSON) {
      info = i;
      break;
    }
  }
  // Only the object serializers are replaced. The rest of the JSON entry, taken from StreamCodecs,
  // is kept.
  info.Serializer = std::make_shared<DynamicCodec>();
  info.PrettySerializer = nullptr;
  rest::ContentConfig c;
  c.AcceptContentTypes = rest::kContentTypeJSON;
  c.ContentType = rest::kContentTypeJSON;
  c.NegotiatedSerializer = std::make_shared<serializer::NegotiatedSerializerWrapper>(std::move(info));
  return c;
}

base::Result<std::shared_ptr<Client>> NewClient(const rest::Config& config) {
  rest::Config c = config;
  rest::ContentConfig content = ContentConfig();
  // The assignment below overwrites all content settings in c, so the caller's group version and
  // serializer have to be carried over first. The caller's content types are not: both become
  // JSON.
  content.GroupVersion = config.GroupVersion;
  if (config.NegotiatedSerializer) content.NegotiatedSerializer = config.NegotiatedSerializer;
  // Assigns only the ContentConfig part of c; the host and other connection settings stay as
  // copied from config.
  static_cast<rest::ContentConfig&>(c) = std::move(content);
  // A default only: a caller that has set "/apis" keeps it.
  if (c.APIPath.empty()) c.APIPath = "/api";
  if (c.UserAgent.empty()) c.UserAgent = rest::DefaultCorvaneUserAgent();
  UNICORV_ASSIGN_OR_RETURN(auto cl, rest::RESTClientFor(c));
  return std::make_shared<Client>(std::move(cl));
}

// A codec set on this client wins over the shared default.
const runtime::ParameterCodec& ResourceClient::Codec() const {
  return parameterCodec_ ? *parameterCodec_ : DefaultParameterCodec();
}

// Decodes into a fresh Unstructured. On failure the caller gets an empty object beside the error,
// not a partly decoded one.
std::pair<Unstructured, Error> ResourceClient::Into(rest::Request req) const {
  auto out = runtime::MakeObject(Unstructured{});
  Error err = req.Do().Into(out);
  if (err) return {Unstructured{}, err};
  if (const auto* u = out->As<Unstructured>()) return {*u, {}};
  return {Unstructured{}, {}};
}

// Returns the decoded object as it comes. Into would not fit, because it hands back only a single
// Unstructured.
std::pair<runtime::ObjectPtr, Error> ResourceClient::List(const metav1::ListOptions& opts) const {
  return cl_->Get()
      .NamespaceIfScoped(ns_, resource_.Namespaced)
      .Resource(resource_.Name)
      .VersionedParams(runtime::MakeObject(opts), Codec())
      .Do()
      .Get();
}

std::pair<Unstructured, Error> ResourceClient::Get(const std::string& name, const metav1::GetOptions& opts) const {
  return Into(std::move(cl_->Get()
                            .NamespaceIfScoped(ns_, resource_.Namespaced)
                            .Resource(resource_.Name)
                            .VersionedParams(runtime::MakeObject(opts), Codec())
                            .Name(name)));
}

Error ResourceClient::Delete(const std::string& name, const metav1::DeleteOptions* opts) const {
  return cl_->Delete()
      .NamespaceIfScoped(ns_, resource_.Namespaced)
      .Resource(resource_.Name)
      .Name(name)
      .Body(opts ? runtime::MakeObject(*opts) : nullptr)
      .Do()
      .error();
}

// The two option sets travel separately: list_opts become query parameters that select the
// objects, and delete_opts go in the body.
Error ResourceClient::DeleteCollection(const metav1::DeleteOptions* delete_opts,
                                       const metav1::ListOptions& list_opts) const {
  return cl_->Delete()
      .NamespaceIfScoped(ns_, resource_.Namespaced)
      .Resource(resource_.Name)
      .VersionedParams(runtime::MakeObject(list_opts), Codec())
      .Body(delete_opts ? runtime::MakeObject(*delete_opts) : nullptr)
      .Do()
      .error();
}

std::pair<Unstructured, Error> ResourceClient::Create(const Unstructured& obj) const {
  return Into(std::move(cl_->Post().NamespaceIfScoped(ns_, resource_.Namespaced).Resource(resource_.Name).Body(Obj(obj))));
}

std::pair<Unstructured, Error> ResourceClient::Update(const Unstructured& obj) const {
  // PUT addresses one object by name, and that name is taken from the object itself. The check
  // runs before a request is built, so a nameless object fails locally.
  std::string name = obj.GetName();
  if (name.empty()) return {Unstructured{}, Error(base::InvalidArgument("object missing name"))};
  return Into(std::move(cl_->Put()
                            .NamespaceIfScoped(ns_, resource_.Namespaced)
                            .Resource(resource_.Name)
                            .Name(name)
                            .Body(Obj(obj))));
}

std::pair<std::shared_ptr<machinery::watch::Interface>, Error> ResourceClient::Watch(
    const metav1::ListOptions& opts) const {
  // Works on a copy so the caller's options stay unchanged. Watch is forced on even if the caller
  // had set it to false.
  metav1::ListOptions o = opts;
  o.Watch = true;
  return cl_->Get()
      .NamespaceIfScoped(ns_, resource_.Namespaced)
      .Resource(resource_.Name)
      .VersionedParams(runtime::MakeObject(o), Codec())
      .Watch();
}

// The data goes into the body as a plain string, not as an object, so it must already be encoded
// in the format that pt names.
std::pair<Unstructured, Error> ResourceClient::Patch(const std::string& name, const machinery::types::PatchType& pt,
                                                     const std::string& data) const {
  return Into(std::move(cl_->Patch(pt)
                            .NamespaceIfScoped(ns_, resource_.Namespaced)
                            .Resource(resource_.Name)
                            .Name(name)
                            .Body(std::string(data))));
}

}  // namespace unicorv::client::dynamic
