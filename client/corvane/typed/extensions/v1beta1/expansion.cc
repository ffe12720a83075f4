#include "client/corvane/typed/extensions/v1beta1/expansion.h"

#include "machinery/api/meta/restmapper.h"

namespace unicorv::client::corvane::typed::extensions::v1beta1 {

namespace runtime = machinery::runtime;

namespace {

// The resource a kind's scale is addressed by, guessed from the kind's
// spelling: the server answers for the kinds it serves a scale of.
base::Result<std::string> ResourceOf(std::string_view kind) {
  if (kind.empty()) return base::InvalidArgument("a kind is required to address a scale");
  return machinery::api::meta::UnsafeGuessKindToResource({"", "", std::string(kind)}).first.Resource;
}

}  // namespace

Error DeploymentInterface::Rollback(const ::unicorv::pkg::apis::extensions::v1beta1::DeploymentRollback& rb) const {
  rest::Request r = client_->Post();
  r.Namespace(ns_).Resource("deployments").Name(rb.Name).SubResource({"rollback"}).Body(runtime::MakeObject(rb));
  return r.Do().error();
}

std::pair<ScaleInterface::Scale, Error> ScaleInterface::Get(std::string_view kind, std::string_view name) const {
  auto resource = ResourceOf(kind);
  if (!resource.ok()) return {Scale{}, Error(resource.status())};
  rest::Request r = client_->Get();
  r.Namespace(ns_).Resource(*resource).Name(name).SubResource({"scale"});
  auto [out, err] = Decode(std::move(r), machinery::reflect::TypeOf<Scale>());
  return {Take<Scale>(out), err};
}

std::pair<ScaleInterface::Scale, Error> ScaleInterface::Update(std::string_view kind, const Scale& scale) const {
  auto resource = ResourceOf(kind);
  if (!resource.ok()) return {Scale{}, Error(resource.status())};
  // The scale's own namespace, whatever namespace the client was made for.
  rest::Request r = client_->Put();
  r.Namespace(scale.ObjectMeta.Namespace).Resource(*resource).Name(scale.ObjectMeta.Name);
  r.SubResource({"scale"}).Body(runtime::MakeObject(scale));
  auto [out, err] = Decode(std::move(r), machinery::reflect::TypeOf<Scale>());
  return {Take<Scale>(out), err};
}

}  // namespace unicorv::client::corvane::typed::extensions::v1beta1
