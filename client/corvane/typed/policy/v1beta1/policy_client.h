// The policy/v1beta1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/policy/types.h"
#include "pkg/apis/policy/v1beta1/register.h"
#include "client/corvane/typed/policy/v1beta1/expansion.h"

namespace unicorv::client::corvane::typed::policy::v1beta1 {

namespace api = ::unicorv::pkg::apis::policy;

using PodDisruptionBudgetInterface = ResourceClient<api::PodDisruptionBudget, api::PodDisruptionBudgetList, true>;

class PolicyV1beta1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<PolicyV1beta1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::policy::v1beta1::SchemeGroupVersion()));
    return std::make_shared<PolicyV1beta1Client>(std::move(c));
  }
  PodDisruptionBudgetInterface PodDisruptionBudgets(std::string ns) const { return Namespaced<PodDisruptionBudgetInterface>("poddisruptionbudgets", std::move(ns)); }
  POLICY_V1BETA1_EXPANSION_ACCESSORS
#undef POLICY_V1BETA1_EXPANSION_ACCESSORS
};

}  // namespace unicorv::client::corvane::typed::policy::v1beta1
