/*
 * Keeps, under one reader-writer lock, a tree of nodes, their wanted volumes and the pods using
 * each volume. A node must be added before AddPod accepts pods for it. AddPod creates a volume
 * record together with its first pod and DeletePod erases it with the last, so a stored volume has
 * at least one pod. DeleteNode depends on that, as it refuses a node with volumes left. The two
 * list getters build their results under the lock and return them by value, so a caller can walk a
 * result while changing the state.
 */
#include "pkg/controller/volume/attachdetach/cache/desired_state_of_world.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::controller::volume::attachdetach::cache {

void DesiredStateOfWorld::AddNode(const std::string& node, bool keep) {
  base::WriterLock l(mu_);
  // An existing record is left whole, its volumes included, so adding a node twice loses nothing.
  nodes_.try_emplace(node, Node{keep, {}});
}

// The state is written only after the node, the plugin and the unique name are all found, so a
// failed call leaves no partial record.
base::Result<UniqueVolumeName> DesiredStateOfWorld::AddPod(const std::string& pod_name,
                                                           std::shared_ptr<const v1::Pod> pod,
                                                           std::shared_ptr<const pkg::volume::Spec> spec,
                                                           const std::string& node) {
  base::WriterLock l(mu_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) {
    return base::NotFound(fmt::format("no node with the name {} exists in the list of managed nodes",
                                      base::strings::Quote(node)));
  }
  auto plugin = plugins_->FindAttachablePluginBySpec(*spec);
  // The lookup can succeed and still hold a null plugin; that case is refused too, with "<nil>" as
  // its error text.
  if (!plugin.ok() || !*plugin) {
    return base::FailedPrecondition(fmt::format("failed to get AttachablePlugin from volumeSpec for volume {} err={}",
                                                base::strings::Quote(spec->Name()),
                                                    plugin.ok() ? "<nil>" : plugin.status().message()));
  }
  auto name = pkg::volume::GetUniqueVolumeNameFromSpec(**plugin, *spec);
  if (!name.ok()) {
    return base::FailedPrecondition(fmt::format("failed to GetUniqueVolumeNameFromSpec for volumeSpec {} err={}",
                                                base::strings::Quote(spec->Name()), name.status().message()));
  }
  // For a volume already on this node the first spec stays, and for a pod already listed the first
  // pod object stays.
  auto [v, added] = n->second.volumes.try_emplace(*name);
  if (added) v->second.spec = std::move(spec);
  v->second.pods.try_emplace(pod_name, std::move(pod));
  return *name;
}

base::Status DesiredStateOfWorld::DeleteNode(const std::string& node) {
  base::WriterLock l(mu_);
  auto n = nodes_.find(node);
  // An unknown node counts as deleted, so a repeated call succeeds.
  if (n == nodes_.end()) return base::OkStatus();
  if (!n->second.volumes.empty()) {
    return base::FailedPrecondition(fmt::format(
        "failed to delete node {} from list of nodes managed by attach/detach controller--the node still contains "
        "{} volumes in its list of volumes to attach",
        base::strings::Quote(node), n->second.volumes.size()));
  }
  nodes_.erase(n);
  return base::OkStatus();
}

void DesiredStateOfWorld::DeletePod(const std::string& pod_name, const UniqueVolumeName& volume,
                                    const std::string& node) {
  base::WriterLock l(mu_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) return;
  auto v = n->second.volumes.find(volume);
  if (v == n->second.volumes.end()) return;
  // The erase yields 0 for a pod that was not listed, and the volume is then left alone. With pods
  // p and q, deleting p keeps the volume and deleting q drops it.
  if (v->second.pods.erase(pod_name) && v->second.pods.empty()) n->second.volumes.erase(v);
}

bool DesiredStateOfWorld::GetKeepTerminatedPodVolumesForNode(const std::string& node) const {
  if (node.empty()) return false;
  base::ReaderLock l(mu_);
  auto n = nodes_.find(node);
  return n != nodes_.end() && n->second.keep_terminated_pod_volumes;
}

std::map<std::string, PodToAdd> DesiredStateOfWorld::GetPodToAdd() const {
  base::ReaderLock l(mu_);
  std::map<std::string, PodToAdd> out;
  for (const auto& [node, n] : nodes_) {
    for (const auto& [volume, v] : n.volumes) {
      for (const auto& [pod_name, pod] : v.pods) out[pod_name] = {pod, volume, node};
    }
  }
  return out;
}

// Gives one entry per pair of node and volume: a volume wanted on two nodes appears twice, each
// time with that node's pods and its own error flag.
std::vector<VolumeToAttach> DesiredStateOfWorld::GetVolumesToAttach() const {
  base::ReaderLock l(mu_);
  std::vector<VolumeToAttach> out;
  for (const auto& [node, n] : nodes_) {
    for (const auto& [volume, v] : n.volumes) {
      VolumeToAttach t;
      t.VolumeName = volume;
      t.VolumeSpec = v.spec;
      t.NodeName = node;
      t.MultiAttachErrorReported = v.multi_attach_error_reported;
      for (const auto& [pod_name, pod] : v.pods) t.ScheduledPods.push_back(pod);
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool DesiredStateOfWorld::NodeExists(const std::string& node) const {
  base::ReaderLock l(mu_);
  return nodes_.count(node) > 0;
}

void DesiredStateOfWorld::SetMultiAttachErrorReported(const UniqueVolumeName& volume, const std::string& node) {
  base::WriterLock l(mu_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) return;
  auto v = n->second.volumes.find(volume);
  // Nothing sets the flag back to false; it goes away with the volume record.
  if (v != n->second.volumes.end()) v->second.multi_attach_error_reported = true;
}

bool DesiredStateOfWorld::VolumeExists(const UniqueVolumeName& volume, const std::string& node) const {
  base::ReaderLock l(mu_);
  auto n = nodes_.find(node);
  return n != nodes_.end() && n->second.volumes.count(volume) > 0;
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
