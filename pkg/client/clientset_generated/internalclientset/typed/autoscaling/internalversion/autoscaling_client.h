// The internal autoscaling group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::autoscaling::internalversion {

namespace api = ::unicorv::pkg::apis::autoscaling;
namespace typed = ::unicorv::client::corvane::typed;

using HorizontalPodAutoscalerInterface = typed::ResourceClient<api::HorizontalPodAutoscaler, api::HorizontalPodAutoscalerList, true>;

class AutoscalingClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AutoscalingClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::autoscaling::kGroupName));
    return std::make_shared<AutoscalingClient>(std::move(c), &scheme::ParameterCodec());
  }
  HorizontalPodAutoscalerInterface HorizontalPodAutoscalers(std::string ns) const { return Namespaced<HorizontalPodAutoscalerInterface>("horizontalpodautoscalers", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::autoscaling::internalversion
