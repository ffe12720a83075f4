// The internal extensions group's hand-written operations: deployment
// rollback and the scale subresource of any scalable kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "client/corvane/typed/resource_client.h"
#include "machinery/api/meta/restmapper.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::extensions::internalversion {

using ::unicorv::client::corvane::typed::Error;

class DeploymentInterface
    : public ::unicorv::client::corvane::typed::ResourceClient<::unicorv::pkg::apis::extensions::Deployment,
                                                               ::unicorv::pkg::apis::extensions::DeploymentList, true> {
 public:
  using ResourceClient::ResourceClient;
  // POST .../deployments/<rollback's name>/rollback; only the error comes back.
  Error Rollback(const ::unicorv::pkg::apis::extensions::DeploymentRollback& rollback) const {
    ::unicorv::client::rest::Request r = client_->Post();
    r.Namespace(ns_).Resource("deployments").Name(rollback.Name).SubResource({"rollback"});
    r.Body(machinery::runtime::MakeObject(rollback));
    return r.Do().error();
  }
};

// Always under the extensions group's path, whatever group the kind is of;
// the server's answer says whether it serves a scale for the resource.
class ScaleInterface : public ::unicorv::client::corvane::typed::ResourceClientBase {
 public:
  using ResourceClientBase::ResourceClientBase;
  using Scale = ::unicorv::pkg::apis::extensions::Scale;
  // The scale of the `kind` object `name` in this client's namespace.
  std::pair<Scale, Error> Get(std::string_view kind, std::string_view name) const {
    if (kind.empty()) return {Scale{}, NoKind()};
    ::unicorv::client::rest::Request r = client_->Get();
    r.Namespace(ns_).Resource(ResourceOf(kind)).Name(name).SubResource({"scale"});
    auto [out, err] = Decode(std::move(r), machinery::reflect::TypeOf<Scale>());
    return {::unicorv::client::corvane::typed::Take<Scale>(out), err};
  }
  // Written to the namespace of the scale's own metadata.
  std::pair<Scale, Error> Update(std::string_view kind, const Scale& scale) const {
    if (kind.empty()) return {Scale{}, NoKind()};
    ::unicorv::client::rest::Request r = client_->Put();
    r.Namespace(scale.ObjectMeta.Namespace).Resource(ResourceOf(kind)).Name(scale.ObjectMeta.Name);
    r.SubResource({"scale"}).Body(machinery::runtime::MakeObject(scale));
    auto [out, err] = Decode(std::move(r), machinery::reflect::TypeOf<Scale>());
    return {::unicorv::client::corvane::typed::Take<Scale>(out), err};
  }

 private:
  // Without a kind the path would lose its resource segment and name
  // another object's subresource.
  static Error NoKind() { return Error(base::InvalidArgument("a kind is required to address a scale")); }
  static std::string ResourceOf(std::string_view kind) {
    return machinery::api::meta::UnsafeGuessKindToResource({"", "", std::string(kind)}).first.Resource;
  }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::extensions::internalversion
