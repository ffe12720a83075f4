// The internal batch group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/batch/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::batch::internalversion {

namespace api = ::unicorv::pkg::apis::batch;
namespace typed = ::unicorv::client::corvane::typed;

using CronJobInterface = typed::ResourceClient<api::CronJob, api::CronJobList, true>;
using JobInterface = typed::ResourceClient<api::Job, api::JobList, true>;

class BatchClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<BatchClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::batch::kGroupName));
    return std::make_shared<BatchClient>(std::move(c), &scheme::ParameterCodec());
  }
  CronJobInterface CronJobs(std::string ns) const { return Namespaced<CronJobInterface>("cronjobs", std::move(ns)); }
  JobInterface Jobs(std::string ns) const { return Namespaced<JobInterface>("jobs", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::batch::internalversion
