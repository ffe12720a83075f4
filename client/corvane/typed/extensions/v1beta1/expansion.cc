#include "client/corvane/typed/extensions/v1beta1/expansion.h"

#include "machinery/api/meta/restmapper.h"

namespace unicorv::client::corvane::typed::extensions::v1beta1 {

namespace runtime = machinery::runtime;

namespace {

std::string ResourceOf(std::string_view kind) {
  auto [plural, singular] = machinery::api::meta::UnsafeGuessKindToResource({"", "", std::string(kind)});
  return plural.Resource;
}

}  // namespace

Error DeploymentInterface::Rollback(const ::unicorv::pkg::apis::extensions::v1beta1::DeploymentRollback& rb) const {
  rest::Request r = client_->Post();
  r.Namespace(ns_).Resource("deployments").Name(rb.Name).SubResource({"rollback"}).Body(runtime::MakeObject(rb));
  return r.Do().error();
}

std::pair<ScaleInterface::Scale, Error> ScaleInterface::Get(std::string_view kind, std::string_view name) const {
  rest::Request r = client_->Get();
  r.Namespace(ns_).Resource(ResourceOf(kind)).Name(name).SubResource({"scale"});
  auto [out, err] = Decode(std::move(r), machinery::reflect::TypeOf<Scale>());
  return {Take<Scale>(out), err};
}

std::pair<ScaleInterface::Scale, Error> ScaleInterface::Update(std::string_view kind, const Scale& scale) const {
  rest::Request r = client_->Put();
  r.Namespace(scale.ObjectMeta.Namespace).Resource(ResourceOf(kind)).Name(scale.ObjectMeta.Name);
  r.SubResource({"scale"}).Body(runtime::MakeObject(scale));
  auto [out, err] = Decode(std::move(r), machinery::reflect::TypeOf<Scale>());
  return {Take<Scale>(out), err};
}

}  // namespace unicorv::client::corvane::typed::extensions::v1beta1
