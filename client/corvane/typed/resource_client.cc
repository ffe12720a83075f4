#include "client/corvane/typed/resource_client.h"

#include "client/corvane/scheme/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::corvane::typed {

namespace runtime = machinery::runtime;

base::Status SetConfigDefaults(rest::Config* config, const runtime::GroupVersion& gv,
                               std::shared_ptr<const runtime::serializer::NegotiatedSerializer> serializer) {
  config->GroupVersion = gv;
  config->APIPath = gv.Group.empty() ? "/api" : "/apis";
  config->NegotiatedSerializer = std::move(serializer);
  if (config->UserAgent.empty()) config->UserAgent = rest::DefaultCorvaneUserAgent();
  return base::OkStatus();
}

base::Result<std::shared_ptr<rest::RESTClient>> NewGroupRESTClientWith(
    const rest::Config& config, const runtime::GroupVersion& gv,
    std::shared_ptr<const runtime::serializer::NegotiatedSerializer> serializer) {
  rest::Config c = config;
  UNICORV_RETURN_IF_ERROR(SetConfigDefaults(&c, gv, std::move(serializer)));
  return rest::RESTClientFor(c);
}

base::Result<std::shared_ptr<rest::RESTClient>> NewGroupRESTClient(const rest::Config& config,
                                                                  const runtime::GroupVersion& gv) {
  return NewGroupRESTClientWith(config, gv,
                                std::make_shared<runtime::serializer::DirectCodecFactory>(scheme::ClientCodecs()));
}

const runtime::ParameterCodec& ResourceClientBase::Codec() const {
  return codec_ != nullptr ? *codec_ : scheme::ClientParameterCodec();
}

rest::Request ResourceClientBase::New(std::string_view verb) const {
  rest::Request r = client_->Verb(std::string(verb));
  if (namespaced_) r.Namespace(ns_);
  r.Resource(resource_);
  return r;
}

rest::Request ResourceClientBase::NewPatch(std::string_view patch_type) const {
  rest::Request r = client_->Patch(patch_type);
  if (namespaced_) r.Namespace(ns_);
  r.Resource(resource_);
  return r;
}

std::pair<runtime::ObjectPtr, Error> ResourceClientBase::Decode(rest::Request r, const TypeInfo* t) {
  auto out = std::make_shared<runtime::Object>(runtime::Object::New(t));
  Error err = r.Do().Into(out);
  // An answer that failed part of the way through decoding leaves a partly
  // filled object: a failed call gives an empty one.
  if (err) out = std::make_shared<runtime::Object>(runtime::Object::New(t));
  return {std::move(out), std::move(err)};
}

std::pair<runtime::ObjectPtr, Error> ResourceClientBase::CreateObject(ObjectPtr obj, const TypeInfo* t) const {
  rest::Request r = New("POST");
  r.Body(obj);
  return Decode(std::move(r), t);
}

std::pair<runtime::ObjectPtr, Error> ResourceClientBase::UpdateObject(ObjectPtr obj, std::string_view name,
                                                                      bool status, const TypeInfo* t) const {
  rest::Request r = New("PUT");
  r.Name(name);
  if (status) r.SubResource({"status"});
  r.Body(obj);
  return Decode(std::move(r), t);
}

Error ResourceClientBase::DeleteNamed(std::string_view name, const metav1::DeleteOptions* options) const {
  rest::Request r = New("DELETE");
  r.Name(name);
  if (options != nullptr) r.Body(runtime::MakeObject(*options));
  return r.Do().error();
}

Error ResourceClientBase::DeleteAll(const metav1::DeleteOptions* options, metav1::ListOptions list) const {
  // A namespaced client made for every namespace deletes in every one.
  rest::Request r = New("DELETE");
  r.VersionedParams(runtime::MakeObject(std::move(list)), Codec());
  if (options != nullptr) r.Body(runtime::MakeObject(*options));
  return r.Do().error();
}

std::pair<runtime::ObjectPtr, Error> ResourceClientBase::GetNamed(std::string_view name, metav1::GetOptions options,
                                                                  const TypeInfo* t) const {
  rest::Request r = New("GET");
  r.Name(name);
  r.VersionedParams(runtime::MakeObject(std::move(options)), Codec());
  return Decode(std::move(r), t);
}

std::pair<runtime::ObjectPtr, Error> ResourceClientBase::ListAll(metav1::ListOptions options,
                                                                 const TypeInfo* t) const {
  rest::Request r = New("GET");
  r.VersionedParams(runtime::MakeObject(std::move(options)), Codec());
  return Decode(std::move(r), t);
}

std::pair<WatchPtr, Error> ResourceClientBase::WatchAll(metav1::ListOptions options) const {
  options.Watch = true;
  rest::Request r = New("GET");
  r.VersionedParams(runtime::MakeObject(std::move(options)), Codec());
  return r.Watch();
}

std::pair<runtime::ObjectPtr, Error> ResourceClientBase::PatchNamed(std::string_view name,
                                                                    std::string_view patch_type, std::string data,
                                                                    const std::vector<std::string>& subresources,
                                                                    const TypeInfo* t) const {
  rest::Request r = NewPatch(patch_type);
  if (!subresources.empty()) r.SubResource(subresources);
  r.Name(name);
  r.Body(std::move(data));
  return Decode(std::move(r), t);
}

}  // namespace unicorv::client::corvane::typed
