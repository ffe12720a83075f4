// The extensions group's replication-controller paths: a bare parent and the
// scale subresource, over a replication-controller store of the core group.
#pragma once

#include <memory>

#include "pkg/registry/extensions/scale/scale.h"

namespace unicorv::pkg::registry::extensions::controller::storage {

namespace rest = ::unicorv::server::registry::rest;

// Only makes empty objects; it serves no verb of its own.
class RcREST final : public rest::Storage {
 public:
  rest::ObjectPtr New() const override;
};

struct ContainerStorage {
  std::shared_ptr<RcREST> ReplicationController;
  std::shared_ptr<scale::ScaleREST> Scale;
};

// A failed controller write answers Conflict for replicationcontrollers/scale.
ContainerStorage NewStorage(std::shared_ptr<const scale::Store> controllers);

}  // namespace unicorv::pkg::registry::extensions::controller::storage
