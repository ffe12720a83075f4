// The replica set storages: the main store, its status copy and scale.
#pragma once

#include <memory>

#include "pkg/registry/extensions/scale/scale.h"
#include "pkg/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::extensions::replicaset::storage {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

struct ReplicaSetStorage {
  std::shared_ptr<groupkind::REST> ReplicaSet;
  std::shared_ptr<groupkind::StatusREST> Status;
  std::shared_ptr<scale::ScaleREST> Scale;
};

base::Result<ReplicaSetStorage> NewStorage(groupkind::Getter getter);

}  // namespace unicorv::pkg::registry::extensions::replicaset::storage
