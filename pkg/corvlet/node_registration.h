// What the node's registration puts on the record it creates, how it
// adopts a node of the same name already stored, and the registration
// itself, retried until the API server has the node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/corvlet/machine_info.h"
#include "pkg/corvlet/statscollector/types.h"

namespace unicorv::client::corvane {
class Clientset;
}
namespace unicorv::pkg::util::node {
class NodesClient;
}
namespace unicorv::pkg::cloudprovider {
class Interface;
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

// Whether the cloud routes the pod network itself, so that a new node is
// unreachable until its route exists: only a "gce" provider that offers
// routes. False without a provider.
bool ProviderRequiresNetworkingConfiguration(cloudprovider::Interface* cloud);

// The patches of a node's status through the agent's client.
std::unique_ptr<pkg::util::node::NodesClient> NodeStatusPatches(client::corvane::Clientset& cs);

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using CorvletConfiguration = ::unicorv::pkg::apis::componentconfig::CorvletConfiguration;
struct NodeOptions;  // corvlet.h

// The node's registration, kept by the node status (node_status.h): the
// record first created for the node, and the attempts until the API server
// has it.
class NodeRegistration {
 public:
  // Fills the status of a record being built; `events`: transitions are
  // recorded (not for a node only looked at).
  using StatusFiller = std::function<void(v1::Node&, metav1::Time, bool events)>;
  // The configuration, node and machine records are the agent's and
  // outlive this, as does `client` (the API server's).
  NodeRegistration(const CorvletConfiguration& config, const NodeOptions& node, MachineRecords& machine,
                   client::corvane::Clientset* client, StatusFiller fill_status);

  // The record first created for the node.
  base::Result<v1::Node> InitialNode(cloudprovider::Interface* cloud, bool events = true);
  // The attempts until one succeeds (false: stopped); at once when the
  // node is registered already.
  bool Register(std::stop_token stop, cloudprovider::Interface* cloud);
  bool Registered() const { return completed_; }
  // The node is gone from the API server: the next beat registers it again.
  void Forget() { completed_ = false; }

 private:
  bool TryRegister(const v1::Node& node);

  const CorvletConfiguration& config_;
  const NodeOptions& node_;
  MachineRecords& machine_;
  client::corvane::Clientset* client_;
  StatusFiller fill_status_;
  bool completed_ = false;  // the node status thread's
};

}  // namespace unicorv::pkg::corvlet
