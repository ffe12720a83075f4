// The aggregator's discovery: "/apis" and each group path, built from the
// APIService objects in the informer cache. Only available versions are
// listed; groups and versions are ordered by the objects' priorities.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/client/listers/listers.h"
#include "base/http/http.h"
#include "machinery/apis/meta/v1/types.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::aggregator::apiserver {

namespace apireg = ::unicorv::aggregator::apis::apiregistration;
using ContextMapperPtr = std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper>;

// The aggregator's own group, always first in "/apis".
machinery::apis::meta::v1::APIGroup OwnDiscoveryGroup();

// The group record of one group's objects: its available versions in
// version order, the first preferred; none when no version is available.
std::optional<machinery::apis::meta::v1::APIGroup> ConvertToDiscoveryAPIGroup(std::vector<apireg::APIService> services);

// The merged "/apis" list over every object of the lister.
machinery::apis::meta::v1::APIGroupList MergedGroupList(std::vector<apireg::APIService> services);

// "/apis" and "/apis/".
base::http::Handler NewAPIsHandler(client::listers::APIServiceLister lister, ContextMapperPtr mapper);
// One group path (and that path followed by "/"); a group without any
// APIService object goes to `delegate`.
base::http::Handler NewAPIGroupHandler(std::string group, client::listers::APIServiceLister lister,
                                       ContextMapperPtr mapper, base::http::Handler delegate);

}  // namespace unicorv::aggregator::apiserver
