#include "client/corvane/typed/extensions/v1beta1/expansion.h"

#include <fmt/format.h>

#include <map>

namespace unicorv::client::corvane::typed::extensions::v1beta1 {

namespace runtime = machinery::runtime;

namespace {

// The kinds this group version serves a scale for, and their resources: a
// mapping, never a guess from the spelling of the kind.
base::Result<std::string> ResourceOf(std::string_view kind) {
  static const auto* kinds = new std::map<std::string, std::string, std::less<>>{
      {"Deployment", "deployments"},
      {"ReplicaSet", "replicasets"},
      {"ReplicationController", "replicationcontrollers"},
  };
  if (kind.empty()) return base::InvalidArgument("a kind is required to address a scale");
  auto it = kinds->find(kind);
  if (it == kinds->end()) return base::InvalidArgument(fmt::format("no scale is served for kind \"{}\"", kind));
  return it->second;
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
