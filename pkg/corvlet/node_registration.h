// What the node's registration puts on the record it creates, and how it
// adopts a node of the same name already stored.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/v1/types.h"
#include "pkg/corvlet/statscollector/types.h"

namespace unicorv::client::corvane {
class Clientset;
}
namespace unicorv::pkg::util::node {
class NodesClient;
}

namespace unicorv::pkg::corvlet {

inline constexpr char kControllerManagedAttachAnnotation[] = "volumes.corvane.internal/controller-managed-attach-detach";
inline constexpr char kKeepTerminatedPodVolumesAnnotation[] = "volumes.corvane.internal/keep-terminated-pod-volumes";
inline constexpr char kProvidedNodeIPAnnotation[] = "alpha.corvane.internal/provided-node-ip";
inline constexpr char kUninitializedTaintKey[] = "node.cloudprovider.corvane.internal/uninitialized";
inline constexpr char kLabelInstanceType[] = "beta.corvane.internal/instance-type";
inline constexpr char kExternalCloudProvider[] = "external";
inline constexpr char kAutoDetectCloudProvider[] = "auto-detect";

// The pause before each attempt: doubled after each, at most the maximum.
inline constexpr std::chrono::milliseconds kRegistrationFirstStep{100};
inline constexpr std::chrono::milliseconds kRegistrationMaxStep{7000};

// The processor architecture the node reports ("amd64", "arm64", ...).
std::string NodeArch();

// Brings the stored node's attach-detach annotation in line with the fresh
// record's; true when `stored` changed and must be written back.
bool ReconcileAttachDetachAnnotation(const api::v1::Node& fresh, api::v1::Node& stored);

// The provider ID the machine record's detected cloud gives the node
// ("<provider in lower case>:////<instance ID>"); none on bare metal or an
// undetected cloud.
std::optional<std::string> ProviderIDFromMachineInfo(const statscollector::MachineInfo& m);

// The patches of a node's status through the agent's client.
std::unique_ptr<pkg::util::node::NodesClient> NodeStatusPatches(client::corvane::Clientset& cs);

}  // namespace unicorv::pkg::corvlet
