// The APIService strategies: cluster-scoped, no create on update, no update
// without a resource version. The main path never changes the status; the
// status path changes nothing but the status (and plain metadata).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aggregator/apis/apiregistration/types.h"
#include "server/registry/corestore/attrs.h"
#include "server/registry/corestore/strategy.h"
#include "server/registry/groupkind/storage.h"
#include "server/registry/groupkind/strategy.h"

namespace unicorv::aggregator::registry::apiservice {

namespace groupkind = ::unicorv::server::registry::groupkind;
namespace apireg = ::unicorv::aggregator::apis::apiregistration;

// The registry strategy typed from the aggregator's scheme.
template <class T>
class TypedStrategy : public ::unicorv::server::registry::corestore::Strategy<T> {
 public:
  TypedStrategy();
};
using MainStrategy = groupkind::MainStrategy<apireg::APIService, TypedStrategy<apireg::APIService>>;

// Both type objects through the aggregator's scheme, not the core one.
std::shared_ptr<const MainStrategy> Strategy();
std::shared_ptr<const MainStrategy> StatusStrategy();
// Labels, {metadata.name, metadata.namespace} and the uninitialized flag;
// "given object is not a APIService." for another kind.
::unicorv::server::storage::AttrFunc GetAttrs();

// "apiservices" and "apiservices/status" over one store, its watch cache
// sized by `watch_cache_size` (unset: the default).
base::Result<groupkind::WithStatus> NewREST(
    groupkind::Getter getter, std::function<std::optional<int>(const std::string&)> watch_cache_size = {});

}  // namespace unicorv::aggregator::registry::apiservice
