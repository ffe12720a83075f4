// The autoscaling/v2alpha1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/autoscaling/v2alpha1/register.h"

namespace unicorv::client::corvane::typed::autoscaling::v2alpha1 {

namespace api = ::unicorv::pkg::apis::autoscaling;

using HorizontalPodAutoscalerInterface = ResourceClient<api::HorizontalPodAutoscaler, api::HorizontalPodAutoscalerList, true>;

class AutoscalingV2alpha1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AutoscalingV2alpha1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::autoscaling::v2alpha1::SchemeGroupVersion()));
    return std::make_shared<AutoscalingV2alpha1Client>(std::move(c));
  }
  HorizontalPodAutoscalerInterface HorizontalPodAutoscalers(std::string ns) const { return Namespaced<HorizontalPodAutoscalerInterface>("horizontalpodautoscalers", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::autoscaling::v2alpha1
