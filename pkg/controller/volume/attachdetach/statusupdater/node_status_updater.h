// Publishes in each node's status the volumes the attach/detach controller
// attached to it ("volumesAttached"), one strategic merge patch of the
// status per node whose list is out of date.
//
// Thread safety: UpdateNodeStatuses runs on one thread (the reconciler's);
// the actual state takes its own lock.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/clientset.h"
#include "client/listers/core/v1/listers.h"
#include "machinery/util/errors/errors.h"
#include "pkg/controller/volume/attachdetach/cache/actual_state_of_world.h"

namespace unicorv::pkg::controller::volume::attachdetach::statusupdater {

using Error = ::unicorv::machinery::util::errors::Error;
namespace v1 = ::unicorv::pkg::api::v1;

// The node status write.
class NodeStatusPatcher {
 public:
  virtual ~NodeStatusPatcher() = default;
  virtual Error PatchStatus(const std::string& node, const std::string& patch) = 0;
};
std::shared_ptr<NodeStatusPatcher> NewClientsetPatcher(std::shared_ptr<client::corvane::Clientset> cs);

class NodeStatusUpdater {
 public:
  virtual ~NodeStatusUpdater() = default;
  // Writes every flagged node. A node whose write failed is flagged again
  // for the next pass; the others are still written. Returns the first
  // error.
  virtual Error UpdateNodeStatuses() = 0;
};

std::unique_ptr<NodeStatusUpdater> NewNodeStatusUpdater(std::shared_ptr<NodeStatusPatcher> patcher,
                                                        client::listers::core::v1::NodeLister nodes,
                                                        cache::ActualStateOfWorld* asw);

// The patch that sets the node's "volumesAttached" to `attached`: "{}" when
// the node already shows it.
base::Result<std::string> VolumesAttachedPatch(const v1::Node& node, const std::vector<v1::AttachedVolume>& attached);

}  // namespace unicorv::pkg::controller::volume::attachdetach::statusupdater
