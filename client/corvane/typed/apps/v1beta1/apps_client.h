// The apps/v1beta1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/apps/v1beta1/types.h"
#include "pkg/apis/apps/v1beta1/register.h"
#include "client/corvane/typed/apps/v1beta1/expansion.h"

namespace unicorv::client::corvane::typed::apps::v1beta1 {

namespace api = ::unicorv::pkg::apis::apps::v1beta1;

using ControllerRevisionInterface = ResourceClient<api::ControllerRevision, api::ControllerRevisionList>;
using DeploymentInterface = ResourceClient<api::Deployment, api::DeploymentList, true>;
using StatefulSetInterface = ResourceClient<api::StatefulSet, api::StatefulSetList, true>;

class AppsV1beta1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AppsV1beta1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::apps::v1beta1::SchemeGroupVersion()));
    return std::make_shared<AppsV1beta1Client>(std::move(c));
  }
  ControllerRevisionInterface ControllerRevisions(std::string ns) const { return Namespaced<ControllerRevisionInterface>("controllerrevisions", std::move(ns)); }
  DeploymentInterface Deployments(std::string ns) const { return Namespaced<DeploymentInterface>("deployments", std::move(ns)); }
  StatefulSetInterface StatefulSets(std::string ns) const { return Namespaced<StatefulSetInterface>("statefulsets", std::move(ns)); }
  APPS_V1BETA1_EXPANSION_ACCESSORS
#undef APPS_V1BETA1_EXPANSION_ACCESSORS
};

}  // namespace unicorv::client::corvane::typed::apps::v1beta1
