// Storage classes: cluster-scoped, with a provisioner and parameters that
// cannot change.
#pragma once

#include <memory>

#include "pkg/apis/storage/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::storage::storageclass {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::storage;

std::shared_ptr<const groupkind::PlainStrategy<api::StorageClass>> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::storage::storageclass
