// The batch/v1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/batch/v1/types.h"
#include "pkg/apis/batch/v1/register.h"

namespace unicorv::client::corvane::typed::batch::v1 {

namespace api = ::unicorv::pkg::apis::batch::v1;

using JobInterface = ResourceClient<api::Job, api::JobList, true>;

class BatchV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<BatchV1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::batch::v1::SchemeGroupVersion()));
    return std::make_shared<BatchV1Client>(std::move(c));
  }
  JobInterface Jobs(std::string ns) const { return Namespaced<JobInterface>("jobs", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::batch::v1
