// The storage.cvz.internal group's storage provider.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/registry/groupkind/provider.h"

namespace unicorv::pkg::registry::storage::rest {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

// Keeps no state of its own: NewRESTStorage works only from its arguments and the fixed group
// name, so each call builds the storage anew and the caller owns the result.
class RESTStorageProvider final : public groupkind::RESTStorageProvider {
 public:
  std::string GroupName() const override;
  base::Result<std::pair<groupkind::GroupStorage, bool>> NewRESTStorage(
      const groupkind::ResourceConfig& config,
      std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const override;
};

}  // namespace unicorv::pkg::registry::storage::rest
