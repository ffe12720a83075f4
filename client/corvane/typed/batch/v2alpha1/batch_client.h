// The batch/v2alpha1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/batch/v2alpha1/types.h"
#include "pkg/apis/batch/v2alpha1/register.h"

namespace unicorv::client::corvane::typed::batch::v2alpha1 {

namespace api = ::unicorv::pkg::apis::batch::v2alpha1;

using CronJobInterface = ResourceClient<api::CronJob, api::CronJobList, true>;

class BatchV2alpha1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<BatchV2alpha1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::batch::v2alpha1::SchemeGroupVersion()));
    return std::make_shared<BatchV2alpha1Client>(std::move(c));
  }
  CronJobInterface CronJobs(std::string ns) const { return Namespaced<CronJobInterface>("cronjobs", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::batch::v2alpha1
