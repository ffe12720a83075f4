// The APIService strategies: cluster-scoped, no create on update, no update
// without a resource version. The main path never changes the status; the
// status path changes nothing but the status (and plain metadata).
#pragma once

#include <memory>

#include "aggregator/apis/apiregistration/types.h"
#include "pkg/registry/groupkind/storage.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::aggregator::registry::apiservice {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace apireg = ::unicorv::aggregator::apis::apiregistration;

// Both type objects through the aggregator's scheme, not the core one.
std::shared_ptr<const groupkind::MainStrategy<apireg::APIService>> Strategy();
std::shared_ptr<const groupkind::MainStrategy<apireg::APIService>> StatusStrategy();
// Labels, {metadata.name, metadata.namespace} and the uninitialized flag;
// "given object is not a APIService." for another kind.
::unicorv::server::storage::AttrFunc GetAttrs();

// "apiservices" and "apiservices/status" over one store.
base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter);

}  // namespace unicorv::aggregator::registry::apiservice
