// Node taints changed by strategic merge patches that carry only the
// taints, so concurrent changes to the rest of the node are never
// overwritten; read-modify-patch is retried on conflicts.
#pragma once

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "client/corvane/clientset.h"
#include "machinery/util/wait/wait.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller {

// First wait 100 ms (up to twice that with jitter), then at once; 5 tries.
inline const machinery::util::wait::Backoff kUpdateTaintBackoff{std::chrono::milliseconds(100), 0.0, 1.0, 5};

class NodeClient {
 public:
  virtual ~NodeClient() = default;
  // `resource_version` "0" reads from the server's cache, "" from storage.
  virtual std::pair<v1::Node, Error> Get(const std::string& name, const std::string& resource_version) = 0;
  virtual Error Patch(const std::string& name, const std::string& patch) = 0;
};
std::shared_ptr<NodeClient> NewNodeClient(std::shared_ptr<client::corvane::Clientset> cs);

// Adds the taint, or replaces the one of the same key and effect; no patch
// when an equal taint is there.
Error AddOrUpdateTaintOnNode(NodeClient& c, const std::string& node, const v1::Taint& taint,
                             base::clock::Clock& clock = base::clock::RealClock::Get());
// Removes every taint of the key and effect; no request at all when `known`
// (the node as last seen) lacks it.
Error RemoveTaintOffNode(NodeClient& c, const std::string& node, const v1::Taint& taint, const v1::Node* known,
                         base::clock::Clock& clock = base::clock::RealClock::Get());
// The two-way strategic patch from `old_node` to it with `new_node`'s taints.
Error PatchNodeTaints(NodeClient& c, const std::string& node, const v1::Node& old_node, const v1::Node& new_node);

}  // namespace unicorv::pkg::controller
