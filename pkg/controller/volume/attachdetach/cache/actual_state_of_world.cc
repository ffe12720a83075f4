/*
 * Keeps two linked records under one lock: which nodes each volume is attached to, and which
 * volumes each node's status should list. Adding an attachment fills the first record and then the
 * second, while deleting one clears both, so a report set names only volumes that have an entry
 * for that node. A volume can also leave the report set while still attached, and be put back
 * later. Changes to a report set raise the node's flag, and GetVolumesToReportAttached collects
 * the flagged lists and lowers the flags. The private helpers take no lock themselves and rely on
 * the public method that calls them to hold it.
 */
#include "pkg/controller/volume/attachdetach/cache/actual_state_of_world.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::controller::volume::attachdetach::cache {

// A null clock selects the shared real clock. A clock passed in is kept as a plain pointer, so it
// must outlive this object.
ActualStateOfWorld::ActualStateOfWorld(base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()) {}

// The pointer returned leads into the map itself, so it may be used only while the caller still
// holds the lock and before the entry is erased.
base::Result<ActualStateOfWorld::NodeAttachedTo*> ActualStateOfWorld::Entry(const UniqueVolumeName& volume,
                                                                             const std::string& node) {
  auto v = attached_.find(volume);
  if (v != attached_.end()) {
    auto n = v->second.nodes.find(node);
    if (n != v->second.nodes.end()) return &n->second;
  }
  return base::NotFound(fmt::format("volume {} is no longer attached to the node {}", volume,
                                    base::strings::Quote(node)));
}

void ActualStateOfWorld::AddToReport(const UniqueVolumeName& volume, const std::string& node) {
  // Refusing volumes without an entry keeps the report set within what is attached. AddVolumeNode
  // therefore has to create the entry before it calls this.
  if (!Entry(volume, node).ok()) {
    UNICORV_V(4)("Volume {} is no longer attached to node {}", base::strings::Quote(volume),
                 base::strings::Quote(node));
    return;
  }
  auto [it, added] = nodes_to_update_.try_emplace(node);
  if (added) { UNICORV_V(4)("Add new node {} to nodesToUpdateStatusFor", base::strings::Quote(node)); }
  // Only a real insertion raises the flag, so adding the same volume again does not cause another
  // status update. A newly created node record starts out flagged anyway.
  if (it->second.volumes.insert(volume).second) {
    UNICORV_V(4)("Report volume {} as attached to node {}", base::strings::Quote(volume), base::strings::Quote(node));
    it->second.status_update_needed = true;
  }
}

base::Status ActualStateOfWorld::RemoveFromReport(const UniqueVolumeName& volume, const std::string& node) {
  auto it = nodes_to_update_.find(node);
  // An unknown node and a volume missing from the set give the same error. Neither raises the
  // flag, so a second removal does not cause another update.
  if (it == nodes_to_update_.end() || !it->second.volumes.erase(volume)) {
    return base::NotFound(fmt::format(
        "volume {} does not exist in volumesToReportAsAttached list or node {} does not exist in "
        "nodesToUpdateStatusFor list",
        base::strings::Quote(volume), base::strings::Quote(node)));
  }
  // The node's record stays even when its set is now empty, because the empty list still has to be
  // published.
  it->second.status_update_needed = true;
  return base::OkStatus();
}

base::Status ActualStateOfWorld::MarkVolumeAsAttached(const UniqueVolumeName& volume,
                                                      std::shared_ptr<const pkg::volume::Spec> spec,
                                                      const std::string& node, const std::string& device_path) {
  return AddVolumeNode(volume, std::move(spec), node, device_path).status();
}

base::Result<UniqueVolumeName> ActualStateOfWorld::AddVolumeNode(const UniqueVolumeName& volume,
                                                                 std::shared_ptr<const pkg::volume::Spec> spec,
                                                                 const std::string& node,
                                                                 const std::string& device_path) {
  if (volume.empty()) return base::InvalidArgument("a unique volume name is required");
  base::WriterLock l(mu_);
  auto [v, added] = attached_.try_emplace(volume);
  if (!added) {
    UNICORV_V(2)("Volume {} is already added to attachedVolume list to node {}, update device path {}",
                 base::strings::Quote(volume), base::strings::Quote(node), base::strings::Quote(device_path));
  }
  // Spec and device path belong to the volume, not to the node. If a volume is added on node a
  // with /dev/x and then on node b with /dev/y, both nodes are listed with /dev/y.
  v->second.spec = std::move(spec);
  v->second.device_path = device_path;
  // An entry that already exists is left as it is: adding the volume again keeps its mounted flag,
  // its count of in-use reports and any pending detach request time.
  if (!v->second.nodes.try_emplace(node).second) {
    UNICORV_V(5)("Volume {} is already added to attachedVolume list to the node {}", base::strings::Quote(volume),
                 base::strings::Quote(node));
  }
  AddToReport(volume, node);
  return volume;
}

void ActualStateOfWorld::MarkVolumeAsDetached(const UniqueVolumeName& volume, const std::string& node) {
  DeleteVolumeNode(volume, node);
}

void ActualStateOfWorld::DeleteVolumeNode(const UniqueVolumeName& volume, const std::string& node) {
  base::WriterLock l(mu_);
  auto v = attached_.find(volume);
  // A volume with no attachments at all cannot be in a report set, so there is nothing more to
  // clear.
  if (v == attached_.end()) return;
  v->second.nodes.erase(node);
  if (v->second.nodes.empty()) attached_.erase(v);
  (void)RemoveFromReport(volume, node);
}

void ActualStateOfWorld::AddVolumeToReportAsAttached(const UniqueVolumeName& volume, const std::string& node) {
  base::WriterLock l(mu_);
  AddToReport(volume, node);
}

base::Status ActualStateOfWorld::RemoveVolumeFromReportAsAttached(const UniqueVolumeName& volume,
                                                                  const std::string& node) {
  base::WriterLock l(mu_);
  return RemoveFromReport(volume, node);
}

base::Status ActualStateOfWorld::SetVolumeMountedByNode(const UniqueVolumeName& volume, const std::string& node,
                                                        bool mounted, bool force) {
  base::WriterLock l(mu_);
  auto e = Entry(volume, node);
  if (!e.ok()) return base::NotFound(fmt::format("Failed to SetVolumeMountedByNode with error: {}", e.status().message()));
  NodeAttachedTo* n = *e;
  // For a new entry (mounted, count 0), an unforced false changes nothing. A true raises the count
  // to 1, and a later false then clears the flag. With force, false clears it even at count 0.
  if (mounted) {
    ++n->mounted_set_count;
  } else if (n->mounted_set_count == 0 && !force) {
    return base::OkStatus();  // never reported in use yet: attaching's flag stays
  }
  n->mounted = mounted;
  UNICORV_V(4)("SetVolumeMountedByNode volume {} to the node {} mounted {}", volume, base::strings::Quote(node),
               mounted);
  return base::OkStatus();
}

base::Result<base::clock::Duration> ActualStateOfWorld::SetDetachRequestTime(const UniqueVolumeName& volume,
                                                                             const std::string& node) {
  base::WriterLock l(mu_);
  auto e = Entry(volume, node);
  if (!e.ok()) return base::NotFound(fmt::format("Failed to set detach request time with error: {}", e.status().message()));
  NodeAttachedTo* n = *e;
  const auto now = clock_->Now();
  // Only the first request stores the time, and later calls measure from it. Requests at 10 s and
  // 16 s return 0 s and 6 s, and the stored time stays at 10 s until it is reset.
  if (n->detach_requested == base::clock::Time{}) {
    n->detach_requested = now;
    UNICORV_V(4)("Set detach request time to current time for volume {} on node {}", volume,
                 base::strings::Quote(node));
  }
  return now - n->detach_requested;
}

// Going back to the zero time means the next SetDetachRequestTime starts a new wait instead of
// continuing the old one.
void ActualStateOfWorld::ResetDetachRequestTime(const UniqueVolumeName& volume, const std::string& node) {
  base::WriterLock l(mu_);
  auto e = Entry(volume, node);
  if (!e.ok()) {
    base::LogError("Failed to ResetDetachRequestTime with error: {}", e.status().message());
    return;
  }
  (*e)->detach_requested = base::clock::Time{};
}

// Flags the node without touching its report set, so the same list is handed out again by the next
// GetVolumesToReportAttached.
void ActualStateOfWorld::SetNodeStatusUpdateNeeded(const std::string& node) {
  base::WriterLock l(mu_);
  auto it = nodes_to_update_.find(node);
  if (it == nodes_to_update_.end()) {
    std::string text =
        fmt::format("Failed to set statusUpdateNeeded to needed {} because nodeName={}  does not exist", true,
                    base::strings::Quote(node));
    base::LogError("{}", text);
    base::LogError("Failed to update statusUpdateNeeded field in actual state of world: {}", text);
    return;
  }
  it->second.status_update_needed = true;
}

bool ActualStateOfWorld::VolumeNodeExists(const UniqueVolumeName& volume, const std::string& node) const {
  base::ReaderLock l(mu_);
  auto v = attached_.find(volume);
  return v != attached_.end() && v->second.nodes.count(node) > 0;
}

AttachedVolume ActualStateOfWorld::Describe(const UniqueVolumeName& name, const Volume& v, const std::string& node,
                                            const NodeAttachedTo& n) {
  return {name, v.spec, node, v.device_path, n.mounted, n.detach_requested};
}

// Gives one element per volume and node pair, so a volume attached to two nodes appears twice,
// ordered by volume name and then by node.
std::vector<AttachedVolume> ActualStateOfWorld::GetAttachedVolumes() const {
  base::ReaderLock l(mu_);
  std::vector<AttachedVolume> out;
  for (const auto& [name, v] : attached_) {
    for (const auto& [node, n] : v.nodes) out.push_back(Describe(name, v, node, n));
  }
  return out;
}

std::vector<AttachedVolume> ActualStateOfWorld::GetAttachedVolumesForNode(const std::string& node) const {
  base::ReaderLock l(mu_);
  std::vector<AttachedVolume> out;
  for (const auto& [name, v] : attached_) {
    auto n = v.nodes.find(node);
    if (n != v.nodes.end()) out.push_back(Describe(name, v, node, n->second));
  }
  return out;
}

// Turns the volume-to-nodes map around into node-to-volumes. Nodes with nothing attached have no
// key in the result.
std::map<std::string, std::vector<pkg::volume::util::operationexecutor::AttachedVolume>>
ActualStateOfWorld::GetAttachedVolumesPerNode() const {
  base::ReaderLock l(mu_);
  std::map<std::string, std::vector<pkg::volume::util::operationexecutor::AttachedVolume>> out;
  for (const auto& [name, v] : attached_) {
    for (const auto& [node, n] : v.nodes) {
      pkg::volume::util::operationexecutor::AttachedVolume a;
      a.VolumeName = name;
      a.VolumeSpec = v.spec;
      a.NodeName = node;
      a.DevicePath = v.device_path;
      a.PluginIsAttachable = true;
      out[node].push_back(std::move(a));
    }
  }
  return out;
}

std::vector<std::string> ActualStateOfWorld::GetNodesForVolume(const UniqueVolumeName& volume) const {
  base::ReaderLock l(mu_);
  std::vector<std::string> out;
  auto v = attached_.find(volume);
  if (v == attached_.end()) return out;
  for (const auto& [node, n] : v->second.nodes) out.push_back(node);
  return out;
}

// Takes the writer lock because reading the lists also clears the flags. A caller that fails to
// publish a list must flag the node again, or the list is not returned until the report set next
// changes.
std::map<std::string, std::vector<v1::AttachedVolume>> ActualStateOfWorld::GetVolumesToReportAttached() {
  base::WriterLock l(mu_);
  std::map<std::string, std::vector<v1::AttachedVolume>> out;
  for (auto& [node, r] : nodes_to_update_) {
    if (r.status_update_needed) {
      // Creates the node's key even when its set is empty, so a node that lost its last volume
      // gets an empty list rather than being left out.
      auto& list = out[node];
      for (const auto& name : r.volumes) {
        auto v = attached_.find(name);
        list.push_back({name, v == attached_.end() ? std::string() : v->second.device_path});
      }
    }
    r.status_update_needed = false;
  }
  return out;
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
