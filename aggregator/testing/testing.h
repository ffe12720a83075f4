// Test fixtures of the aggregator: REST options over a real embedded store
// that keep APIService objects as JSON of v1beta1 (as the server does), and
// APIService values.
#pragma once

#include <memory>
#include <string>

#include "aggregator/apis/apiregistration/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/generic/options.h"

namespace unicorv::aggregator::testing {

namespace apireg = ::unicorv::aggregator::apis::apiregistration;

std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> Options(
    const ::unicorv::pkg::registry::registrytest::Hoard& hoard);

// "<version>.<group>" with valid priorities; remote when `service` is set
// ("ns/name").
apireg::APIService MakeAPIService(const std::string& group, const std::string& version, int32_t group_priority,
                                  int32_t version_priority, const std::string& service = "");

apireg::APIService WithAvailable(apireg::APIService s, const std::string& status);

}  // namespace unicorv::aggregator::testing

#include "aggregator/client/informers/factory.h"
#include "client/informers/factory.h"

namespace unicorv::aggregator::testing {

// Informer factories whose informers never run: tests put objects straight
// into their caches.
struct Caches {
  Caches();
  std::shared_ptr<client::informers::SharedInformerFactory> apiregistration;
  std::shared_ptr<::unicorv::client::informers::SharedInformerFactory> core;

  client::informers::APIServiceInformer APIServices() {
    return apiregistration->Apiregistration().InternalVersion().APIServices();
  }
  void Put(const apireg::APIService& s);
  void Drop(const std::string& name);
  void PutService(const std::string& ns, const std::string& name, const std::string& type);
  // Ready and not-ready addresses of one subset; no subset when both are empty.
  void PutEndpoints(const std::string& ns, const std::string& name, std::vector<std::string> ready,
                    std::vector<std::string> not_ready = {});
};

}  // namespace unicorv::aggregator::testing
