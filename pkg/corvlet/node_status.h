// The node's status as the agent keeps it: the machine, runtime, images,
// pressures and addresses it reports, the heartbeat that registers the node
// and then writes its status every NodeStatusUpdateFrequency, the cloud
// provider it asks, and the node as last posted.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/node_registration.h"
#include "pkg/corvlet/nodestatus/conditions.h"
#include "pkg/corvlet/statscollector/adapter.h"

namespace unicorv::pkg::corvlet::volumes {
class AgentVolumes;
}

namespace unicorv::pkg::corvlet {

class PodRuntime;
struct CorvletDeps;  // corvlet.h

// What the node's status reads of the agent, asked at each write: the
// parts the agent builds after this.
struct NodeStatusSources {
  std::function<PodRuntime*()> Runtime;            // null: none (yet)
  std::function<volumes::AgentVolumes*()> Volumes;  // null: not managed
  std::function<statscollector::Interface&()> Stats;
  // What keeps the node from being ready: the runtime's, the network's.
  std::function<std::vector<std::string>()> RuntimeErrors;
  std::function<std::vector<std::string>()> NetworkErrors;
  // Whether the host enforces AppArmor profiles (said in the Ready
  // message); null: no validator.
  std::function<bool()> AppArmorEnabled;
};

// The node an agent's event is about.
v1::ObjectReference NodeReference(const std::string& node_name);

// The images the node's status lists: the 50 largest, largest first, each
// by at most five names, digests first.
std::vector<v1::ContainerImage> NodeImages(std::vector<container::Image> images);

// Held by the agent; the loop's beats run on the periodic pool, the rest is
// asked from any thread.
class NodeStatusKeeper {
 public:
  // The configuration, deps, node and machine records are the agent's and
  // outlive this.
  NodeStatusKeeper(const CorvletConfiguration& config, const CorvletDeps& deps, const NodeOptions& node,
                   MachineRecords& machine, NodeStatusSources sources);

  // Registers the node, then writes its status each period, until `stop`
  // or the loop's end (which waits for a beat under way).
  std::unique_ptr<machinery::util::wait::Periodic> Start(std::stop_token stop);
  // The node as last posted; null before the first write.
  std::shared_ptr<const v1::Node> Posted() const;
  // The node this agent would register; when a cloud cannot say what that
  // is, its name and status.
  std::shared_ptr<const v1::Node> ToRegister();
  // The provider the configuration names, built on first use; null: none.
  cloudprovider::Interface* Cloud();
  // One status computation of the loop's, transitions recorded.
  void SetNodeStatusForTest(v1::Node& node, metav1::Time now) { SetNodeStatus(node, now, true); }

 private:
  // One try of the status write: the node read (the first try from the
  // API server's cache), its status recomputed and the difference patched;
  // with a cloud also its addresses, zone labels and provider ID.
  base::Status UpdateNode(cloudprovider::Interface* cloud, int attempt);
  // Registration (waiting for it), then up to five tries of the write;
  // false when the node is to be registered again at once.
  bool Beat(std::stop_token stop);
  // `events`: transitions are recorded (not for a node only looked at).
  void SetNodeStatus(v1::Node& node, metav1::Time now, bool events = true);
  void SetNodeAddress(v1::Node& node);
  // The machine and version parts, the agent's port, the images, the
  // operating system and architecture.
  void SetNodeStatusInfo(v1::Node& node);
  // Capacity (the GPUs', the machine record's, the storage's) and
  // allocatable, identity and boot ID; a machine record that cannot be had
  // gives the capacity's fall-back.
  void SetNodeMachineInfo(v1::Node& node);
  // Kernel, OS image, runtime and agent versions; none when the collector
  // cannot tell.
  void SetNodeVersionInfo(v1::Node& node);
  void SetNodeVolumesInUse(v1::Node& node);
  // A change of the spec's unschedulable since the last one reported.
  void RecordNodeSchedulableEvent(const v1::Node& node, const nodestatus::EventFunc& event);
  // A node event of `type` whose reason is `event`.
  void RecordNodeStatusEvent(const std::string& type, const std::string& event);
  // The node's assigned pod range to the runtime and its network plug-in.
  void UpdateNodeNetwork(const v1::Node& node);

  const CorvletConfiguration& config_;
  const CorvletDeps& deps_;
  const NodeOptions& node_;
  MachineRecords& machine_;
  NodeStatusSources sources_;
  NodeRegistration registration_;
  mutable base::Mutex mu_;
  std::shared_ptr<const v1::Node> posted_ GUARDED_BY(mu_);
  std::string pod_cidr_;             // as the runtime last took it; the loop's
  bool last_unschedulable_ = false;  // the loop's: last reported
  std::once_flag cloud_once_;
  std::shared_ptr<cloudprovider::Interface> cloud_;
};

}  // namespace unicorv::pkg::corvlet
