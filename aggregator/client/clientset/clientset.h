// The apiregistration clientset: the group client with its one resource,
// "apiservices" (with status), and a discovery client. The internal and the
// v1beta1 forms are the same records, so one clientset serves both: it
// speaks v1beta1 on the wire through the library's own scheme, which honours
// CORV_API_VERSIONS.
#pragma once

#include <memory>

#include "aggregator/apis/apiregistration/types.h"
#include "client/corvane/typed/resource_client.h"
#include "client/discovery/discovery_client.h"

namespace unicorv::aggregator::client::clientset {

namespace api = ::unicorv::aggregator::apis::apiregistration;
namespace typed = ::unicorv::client::corvane::typed;

using APIServiceInterface = typed::ResourceClient<api::APIService, api::APIServiceList, true>;

class ApiregistrationClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<ApiregistrationClient>> NewForConfig(const ::unicorv::client::rest::Config& config);
  APIServiceInterface APIServices() const { return Cluster<APIServiceInterface>("apiservices"); }
};

class Clientset {
 public:
  // One shared token bucket when the configuration asks for a positive rate.
  static base::Result<std::shared_ptr<Clientset>> NewForConfig(const ::unicorv::client::rest::Config& config);
  const std::shared_ptr<ApiregistrationClient>& Apiregistration() const { return apiregistration_; }
  const std::shared_ptr<::unicorv::client::discovery::DiscoveryClient>& Discovery() const { return discovery_; }

 private:
  std::shared_ptr<ApiregistrationClient> apiregistration_;
  std::shared_ptr<::unicorv::client::discovery::DiscoveryClient> discovery_;
};

}  // namespace unicorv::aggregator::client::clientset
