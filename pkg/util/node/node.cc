/*
 * Resolves a host's name, picks an address out of a node record, and builds and sends patches for
 * a node's status. Both address lookups search type by type and, on finding nothing, list the
 * node's addresses in the error. For writes, PatchNodeStatus sends the diff of two whole nodes
 * that NodeStatusPatch makes, while SetNodeCondition assembles a one-condition patch itself; both
 * go out through the caller's NodesClient.
 */
#include "pkg/util/node/node.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "machinery/util/strategicpatch/patch.h"
#include "machinery/util/validation/field/field.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::node {
namespace {

using machinery::util::validation::field::Quote;

std::string FormatAddresses(const std::vector<api::NodeAddress>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += " ";
    out += "{" + addrs[i].Type + " " + addrs[i].Address + "}";
  }
  return out + "]";
}

using base::strings::TrimSpace;

}  // namespace

std::string GetHostname(std::string_view hostname_override) {
  std::string name(hostname_override);
  if (name.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is held back, so the name stays terminated even if
    // gethostname fills all it was given.
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      base::LogFatal("Couldn't determine hostname: {}", base::ErrnoStatus(errno, "gethostname").message());
    }
    name = buf;
  }
  std::string out(TrimSpace(name));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Result<std::string> GetPreferredNodeAddress(const api::Node& node,
                                                  const std::vector<std::string>& preferred_types) {
  // Types form the outer loop, so the caller's order wins over the order of the node's list.
  for (const std::string& type : preferred_types) {
    for (const api::NodeAddress& a : node.Status.Addresses)
      if (a.Type == type) return a.Address;
    // The label is tried before the next type: with {Hostname, InternalIP} and no Hostname
    // address, a label h2 beats an InternalIP 10.0.0.2.
    if (type == api::kNodeHostName) {
      auto it = node.ObjectMeta.Labels.find(api::kLabelHostname);
      if (it != node.ObjectMeta.Labels.end() && !it->second.empty()) return it->second;
    }
  }
  return base::NotFound(
      fmt::format("no preferred addresses found; known addresses: {}", FormatAddresses(node.Status.Addresses)));
}

base::Result<machinery::util::net::IP> GetNodeHostIP(const api::Node& node) {
  // InternalIP gets a full scan first, so it wins even when an ExternalIP is listed ahead of it.
  for (const char* type : {api::kNodeInternalIP, api::kNodeExternalIP}) {
    for (const api::NodeAddress& a : node.Status.Addresses) {
      if (a.Type != type) continue;
      auto ip = machinery::util::net::ParseIP(a.Address);
      // A bad address must not pass as "no IP, no error".
      if (!ip) return base::InvalidArgument(fmt::format("node address {} of type {} is not an IP address",
                                                        Quote(a.Address), type));
      return *ip;
    }
  }
  return base::NotFound(
      fmt::format("host IP unknown; known addresses: {}", FormatAddresses(node.Status.Addresses)));
}

base::Status SetNodeCondition(NodesClient& nodes, const std::string& node_name, api::NodeCondition condition,
                              machinery::apis::meta::v1::Time now) {
  condition.LastHeartbeatTime = now;
  UNICORV_ASSIGN_OR_RETURN(std::string encoded, machinery::reflect::ToJson(condition));
  // One entry is enough: the strategic merge matches conditions by type, so the others need not be
  // sent.
  std::string patch = "{\"status\":{\"conditions\":[" + encoded + "]}}";
  auto r = nodes.PatchStatus(node_name, patch);
  return r.status();
}

base::Result<std::string> NodeStatusPatch(const std::string& node_name, const api::Node& old_node,
                                          api::Node* new_node) {
  auto old_json = machinery::reflect::ToJson(old_node);
  if (!old_json.ok()) {
    return base::Internal(
        fmt::format("failed to marshal old node for node {}: {}", Quote(node_name), old_json.status().message()));
  }
  // Must precede the encoding of new_node, or a spec change would enter the diff. The caller's
  // object stays altered even if a later step fails.
  new_node->Spec = old_node.Spec;
  auto new_json = machinery::reflect::ToJson(*new_node);
  if (!new_json.ok()) {
    return base::Internal(
        fmt::format("failed to marshal new node for node {}: {}", Quote(node_name), new_json.status().message()));
  }
  auto patch = machinery::util::strategicpatch::CreateTwoWayMergePatch(
      *old_json, *new_json, machinery::reflect::TypeOf<api::Node>());
  if (!patch.ok()) {
    return base::Internal(
        fmt::format("failed to create patch for node {}: {}", Quote(node_name), patch.status().message()));
  }
  return *std::move(patch);
}

base::Result<api::Node> PatchNodeStatus(NodesClient& nodes, const std::string& node_name, const api::Node& old_node,
                                        api::Node* new_node) {
  UNICORV_ASSIGN_OR_RETURN(std::string patch, NodeStatusPatch(node_name, old_node, new_node));
  auto updated = nodes.Patch(node_name, kStrategicMergePatchType, patch, {"status"});
  if (!updated.ok()) {
    // Keeps the client's status code, so callers can still tell kinds of failure apart; only the
    // message gains context.
    return base::Status(updated.status().code(),
                        fmt::format("failed to patch status {} for node {}: {}", Quote(patch), Quote(node_name),
                                    updated.status().message()));
  }
  return updated;
}

}  // namespace unicorv::pkg::util::node
