// The extensions/v1beta1 hand-written operations: deployment rollback and
// the scale subresource of any scalable kind.
#pragma once

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::client::corvane::typed::extensions::v1beta1 {

class DeploymentInterface
    : public ResourceClient<::unicorv::pkg::apis::extensions::v1beta1::Deployment,
                            ::unicorv::pkg::apis::extensions::v1beta1::DeploymentList, true> {
 public:
  using ResourceClient::ResourceClient;
  // POST .../deployments/<rollback's name>/rollback; only the error comes back.
  Error Rollback(const ::unicorv::pkg::apis::extensions::v1beta1::DeploymentRollback& rollback) const;
};

class ScaleInterface : public ResourceClientBase {
 public:
  using ResourceClientBase::ResourceClientBase;
  using Scale = ::unicorv::pkg::apis::extensions::v1beta1::Scale;
  // The scale of the `kind` object `name` in this client's namespace, under
  // the resource guessed from the kind's spelling. An empty kind is refused
  // unsent: "a kind is required to address a scale".
  std::pair<Scale, Error> Get(std::string_view kind, std::string_view name) const;
  // Written to the namespace of the scale's own metadata; the same refusal.
  std::pair<Scale, Error> Update(std::string_view kind, const Scale& scale) const;
};

#define EXTENSIONS_V1BETA1_EXPANSION_ACCESSORS \
  ScaleInterface Scales(std::string ns) const { return Namespaced<ScaleInterface>("scales", std::move(ns)); }

}  // namespace unicorv::client::corvane::typed::extensions::v1beta1
