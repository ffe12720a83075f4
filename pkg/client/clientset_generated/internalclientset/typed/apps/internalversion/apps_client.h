// The internal apps group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/apps/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::apps::internalversion {

namespace api = ::unicorv::pkg::apis::apps;
namespace typed = ::unicorv::client::corvane::typed;

using ControllerRevisionInterface = typed::ResourceClient<api::ControllerRevision, api::ControllerRevisionList>;
using StatefulSetInterface = typed::ResourceClient<api::StatefulSet, api::StatefulSetList, true>;

class AppsClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AppsClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::apps::kGroupName));
    return std::make_shared<AppsClient>(std::move(c), &scheme::ParameterCodec());
  }
  ControllerRevisionInterface ControllerRevisions(std::string ns) const { return Namespaced<ControllerRevisionInterface>("controllerrevisions", std::move(ns)); }
  StatefulSetInterface StatefulSets(std::string ns) const { return Namespaced<StatefulSetInterface>("statefulsets", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::apps::internalversion
