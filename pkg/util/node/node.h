// Helpers every component uses to name its own host, pick an address of a
// node, and write a node's status back without overwriting what other
// writers changed. They keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::util::node {

inline constexpr std::string_view kStrategicMergePatchType = "application/strategic-merge-patch+json";

// The override, or the host's name when it is empty; trimmed and lower-cased.
// An unreadable host name ends the process.
std::string GetHostname(std::string_view hostname_override);

// The first address of the first preferred type that the node has; for
// "Hostname", the hostname label when no such address exists.
base::Result<std::string> GetPreferredNodeAddress(const api::Node& node,
                                                  const std::vector<std::string>& preferred_types);

// The first InternalIP address, else the first ExternalIP one. An address of
// that type that is not an IP address is an error (not an absent IP).
base::Result<machinery::util::net::IP> GetNodeHostIP(const api::Node& node);
// The internal and versioned node records are one type.
inline base::Result<machinery::util::net::IP> InternalGetNodeHostIP(const api::Node& node) {
  return GetNodeHostIP(node);
}

// The part of the nodes client that these helpers use.
class NodesClient {
 public:
  virtual ~NodesClient() = default;
  virtual base::Result<api::Node> Patch(const std::string& name, std::string_view patch_type, const std::string& data,
                                        const std::vector<std::string>& subresources) = 0;
  // A strategic merge patch of the "status" subresource.
  virtual base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) = 0;
};

// Sets one condition (its heartbeat becomes `now`) and leaves the node's
// other conditions alone.
base::Status SetNodeCondition(NodesClient& nodes, const std::string& node_name, api::NodeCondition condition,
                              machinery::apis::meta::v1::Time now = machinery::apis::meta::v1::Now());

// The status patch from `old_node` to `new_node`, after the old spec has been
// copied into `new_node` (the patch carries status and metadata only).
base::Result<std::string> NodeStatusPatch(const std::string& node_name, const api::Node& old_node,
                                          api::Node* new_node);
// Sends NodeStatusPatch; returns the node as stored.
base::Result<api::Node> PatchNodeStatus(NodesClient& nodes, const std::string& node_name, const api::Node& old_node,
                                        api::Node* new_node);

}  // namespace unicorv::pkg::util::node
