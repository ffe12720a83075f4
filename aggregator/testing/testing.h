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
