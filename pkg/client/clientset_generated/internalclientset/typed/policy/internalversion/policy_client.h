// The internal policy group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/policy/v1beta1/expansion.h"
#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/policy/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::policy::internalversion {

namespace api = ::unicorv::pkg::apis::policy;
namespace typed = ::unicorv::client::corvane::typed;

// One eviction record serves both forms.
using EvictionInterface = typed::policy::v1beta1::EvictionInterface;
using PodDisruptionBudgetInterface = typed::ResourceClient<api::PodDisruptionBudget, api::PodDisruptionBudgetList, true>;

class PolicyClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<PolicyClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::policy::kGroupName));
    return std::make_shared<PolicyClient>(std::move(c), &scheme::ParameterCodec());
  }
  EvictionInterface Evictions(std::string ns) const { return Namespaced<EvictionInterface>("pods", std::move(ns)); }
  PodDisruptionBudgetInterface PodDisruptionBudgets(std::string ns) const { return Namespaced<PodDisruptionBudgetInterface>("poddisruptionbudgets", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::policy::internalversion
