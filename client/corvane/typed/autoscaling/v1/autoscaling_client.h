// The autoscaling/v1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/autoscaling/v1/types.h"
#include "pkg/apis/autoscaling/v1/register.h"

namespace unicorv::client::corvane::typed::autoscaling::v1 {

namespace api = ::unicorv::pkg::apis::autoscaling::v1;

using HorizontalPodAutoscalerInterface = ResourceClient<api::HorizontalPodAutoscaler, api::HorizontalPodAutoscalerList, true>;

class AutoscalingV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AutoscalingV1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::autoscaling::v1::SchemeGroupVersion()));
    return std::make_shared<AutoscalingV1Client>(std::move(c));
  }
  HorizontalPodAutoscalerInterface HorizontalPodAutoscalers(std::string ns) const { return Namespaced<HorizontalPodAutoscalerInterface>("horizontalpodautoscalers", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::autoscaling::v1
