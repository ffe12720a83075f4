// EBS volumes: names, device assignment, attach and detach with their
// waits, creation (zone, type, tags), deletion and labels.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/aws/api.h"
#include "pkg/volume/plugins.h"
#include "pkg/volume/util/zones.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

// The short device name: "/dev/sdf" and "/dev/xvdf" are both "f".
std::string ShortDevice(const std::string& dev) {
  // Both prefixes are cut so that one device has one key however it is spelled: "/dev/sda1"
  // becomes "a1" and "/dev/xvdba" becomes "ba". A name with another prefix is kept whole, and an
  // unexpected length is logged but not refused.
  std::string name = dev;
  if (name.starts_with("/dev/sd")) name = name.substr(7);
  if (name.starts_with("/dev/xvd")) name = name.substr(8);
  if (name.size() != 1 && name.size() != 2) base::LogWarning("Unexpected EBS DeviceName: {}", base::strings::Quote(dev));
  return name;
}

// A device table as the log lines show one: "map[a1:vol-1 ba:vol-2]".
std::string DevicesText(const std::map<std::string, std::string>& devices) {
  std::string out = "map[";
  // "map[" is four characters, so a longer `out` means that an entry has been written and a space
  // is due.
  for (const auto& [dev, vol] : devices) out += (out.size() > 4 ? " " : "") + dev + ":" + vol;
  return out + "]";
}

// An attachment record as the log lines show it, its empty fields left out:
// "{Device: /dev/xvdf, InstanceId: i-1, State: attached, VolumeId: vol-1}".
std::string AttachmentText(const XmlElement& a) {
  std::vector<std::string> fields;
  for (auto [name, tag] : {std::pair{"Device", "device"}, std::pair{"InstanceId", "instanceId"},
                           std::pair{"State", "status"}, std::pair{"VolumeId", "volumeId"}}) {
    if (!a.Text(tag).empty()) fields.push_back(fmt::format("{}: {}", name, a.Text(tag)));
  }
  return fmt::format("{{{}}}", fmt::join(fields, ", "));
}

// The volume record as the log lines show it: its ID, state and attachments.
std::string VolumeText(const XmlElement& vol, const std::vector<const XmlElement*>& atts) {
  std::vector<std::string> shown;
  for (const auto* a : atts) shown.push_back(AttachmentText(*a));
  return fmt::format("{{VolumeId: {}, State: {}, Attachments: [{}]}}", vol.Text("volumeId"), vol.Text("status"),
                     fmt::join(shown, " "));
}

}  // namespace

// Reduces a volume's attachments to one state and one record. The last attachment that has a state
// wins; several are logged but not refused. With none, `state` is "detached" and the result is
// null, so a caller waiting for a detach can compare the state alone. WaitForAttachment copies the
// record because it reads a new volume at each check.
const XmlElement* VolumeAttachmentState(const XmlElement& vol, std::string* state) {
  const XmlElement* last = nullptr;
  state->clear();
  const auto atts = vol.Items("attachmentSet");
  const std::string id = vol.Text("volumeId");
  if (atts.size() > 1) base::LogWarning("Found multiple attachments for volume {}: {}", base::strings::Quote(id), VolumeText(vol, atts));
  for (const auto* a : atts) {
    if (!state->empty()) base::LogWarning("Found multiple attachments for volume {}: {}", base::strings::Quote(id), VolumeText(vol, atts));
    if (a->Text("status").empty()) {
      base::LogWarning("Ignoring nil attachment state for volume {}: {}", base::strings::Quote(id), AttachmentText(*a));
      continue;
    }
    last = a;
    *state = a->Text("status");
  }
  if (state->empty()) *state = "detached";
  return last;
}

// Exactly one volume must match the ID: none is NotFound and several are a failed precondition, so
// callers can use the result without counting.
base::Result<XmlElement> Cloud::DescribeVolume(const std::string& volume_id) {
  std::vector<XmlElement> vols;
  // The elements are copied because `vols` has to outlive the page handed to the callback.
  auto st = api_->EC2Pages("DescribeVolumes", {{"VolumeId.1", volume_id}}, [&](const XmlElement& doc) {
    for (const auto* v : doc.Items("volumeSet")) vols.push_back(*v);
  });
  if (!st.ok()) {
    // The code is kept and the text extended, so callers can still tell errors apart by code.
    return base::Status(st.code(), fmt::format("error querying ec2 for volume {}: error listing AWS volumes: {}",
                                               base::strings::Quote(volume_id), st.message()));
  }
  if (vols.empty()) return base::NotFound(fmt::format("no volumes found for volume {}", base::strings::Quote(volume_id)));
  if (vols.size() > 1) return base::FailedPrecondition(fmt::format("multiple volumes found for volume {}", base::strings::Quote(volume_id)));
  return vols[0];
}

// Polls DescribeVolume until the volume's state equals `want`. There are at most 21 checks, the
// first at once; the pauses are 10 s, 12 s, 14.4 s and so on, about 31 minutes in all, and the
// caller is blocked meanwhile. Call it without attaching_mu_, which attaches and detaches on all
// nodes share.
base::Result<std::optional<XmlElement>> Cloud::WaitForAttachment(const std::string& volume_id,
                                                                 const std::string& want) {
  // Kept from check to check. A wait for "detached" can therefore end with the record of an
  // earlier check, such as one seen as "detaching", although the volume has no attachment left.
  std::optional<XmlElement> remembered;
  int failures = 0;
  auto pause = std::chrono::duration<double>(10);
  for (int check = 0; check < 21; ++check) {
    if (check > 0) {
      api_->clock()->Sleep(std::chrono::duration_cast<base::clock::Duration>(pause));
      pause *= 1.2;
    }
    auto vol = DescribeVolume(volume_id);
    if (!vol.ok()) {
      // An unbroken run of errors ends the wait: ten are tolerated, the eleventh is returned. If
      // they start at the first check, that is after about 260 s of pauses. One good answer resets
      // the count.
      if (++failures > 10) return vol.status();
      base::LogWarning("Ignoring error from describe volume; will retry: {}", base::strings::Quote(vol.status().message()));
      continue;
    }
    failures = 0;
    std::string state;
    if (const XmlElement* a = VolumeAttachmentState(*vol, &state)) remembered = *a;
    if (state == want) return remembered;
    UNICORV_V(2)("Waiting for volume {} state: actual={}, desired={}", base::strings::Quote(volume_id), state, want);
  }
  // Also reached when the last check failed, in which case that error is in the log and not in
  // this status.
  return base::DeadlineExceeded("timed out waiting for the condition");
}

// Finds the short device name of a volume on an instance; the flag tells whether the volume
// already had one. With `assign`, a volume without a device gets a new name, which stays reserved
// in attaching_ until EndAttaching removes it. Without it, the answer is an empty name and false,
// and nothing is reserved.
base::Result<std::pair<std::string, bool>> Cloud::GetMountDevice(const Ec2Instance& in, const std::string& volume_id,
                                                                 bool assign) {
  std::map<std::string, std::string> in_use;
  for (const auto& [dev, vol] : in.BlockDevices) in_use[ShortDevice(dev)] = vol;
  // Held from reading the reservations to writing the new one; otherwise two attaches to one node
  // could pick the same name.
  base::MutexLock l(attaching_mu_);
  // Reservations cover the time in which the instance record does not yet show the volume. They
  // replace a record's entry of the same name.
  for (const auto& [dev, vol] : attaching_[in.PrivateDnsName]) in_use[dev] = vol;
  // Searched by volume and not by name, so a repeated attach of the same volume finds its own
  // reservation and does not take a second name.
  for (const auto& [dev, vol] : in_use) {
    if (vol == volume_id) {
      if (assign) base::LogWarning("Got assignment call for already-assigned volume: {}@{}", dev, vol);
      return std::make_pair(dev, true);
    }
  }
  if (!assign) return std::make_pair(std::string(), false);
  auto& alloc = allocators_[in.PrivateDnsName];
  if (!alloc) alloc = std::make_unique<DeviceAllocator>();
  auto next = alloc->GetNext(in_use);
  if (!next.ok()) {
    base::LogWarning("Could not assign a mount device.  mappings={}, error: {}", DevicesText(in_use),
                     next.status().message());
    return base::ResourceExhausted(fmt::format("Too many EBS volumes attached to node {}.", in.PrivateDnsName));
  }
  attaching_[in.PrivateDnsName][*next] = volume_id;
  UNICORV_V(2)("Assigned mount device {} -> volume {}", *next, volume_id);
  return std::make_pair(*next, false);
}

// Drops a reservation made by GetMountDevice; `device` is the short name, as in "f". False means
// there was none for this volume. It takes attaching_mu_ itself, so it is called with the lock
// released.
bool Cloud::EndAttaching(const Ec2Instance& in, const std::string& volume_id, const std::string& device) {
  base::MutexLock l(attaching_mu_);
  auto node = attaching_.find(in.PrivateDnsName);
  if (node == attaching_.end()) return false;
  auto it = node->second.find(device);
  if (it == node->second.end()) return false;
  // A name now reserved for another volume must stay reserved, or its device could be handed out
  // twice.
  if (it->second != volume_id) {
    base::LogInfo("endAttaching on device {} assigned to different volume: {} vs {}", base::strings::Quote(device), base::strings::Quote(volume_id),
                  base::strings::Quote(it->second));
    return false;
  }
  UNICORV_V(2)("Releasing in-process attachment entry: {} -> volume {}", device, volume_id);
  node->second.erase(it);
  return true;
}

// Keeps the error's code and adds the volume and instance. For VolumeInUse it also looks up who
// holds the volume, which costs a DescribeVolumes query; if that fails, the failure is logged and
// the plain message is returned, so the first error is not lost.
base::Status Cloud::WrapAttachError(const base::Status& err, const std::string& vol_id,
                                   const std::string& instance_id) {
  if (HasReason(err, "VolumeInUse")) {
    auto v = DescribeVolume(vol_id);
    if (!v.ok()) base::LogError("Error describing volume {}: {}", base::strings::Quote(vol_id), v.status().message());
    if (v.ok()) {
      for (const auto* a : v->Items("attachmentSet")) {
        if (a->Text("volumeId") != vol_id) {
          base::LogWarning("Expected to get attachment info of volume {} but instead got info of {}", base::strings::Quote(vol_id),
                           base::strings::Quote(a->Text("volumeId")));
          continue;
        }
        // A volume that is still attaching or detaching gets the plain message, without naming a
        // holder.
        if (a->Text("status") == "attached") {
          return base::Status(err.code(), fmt::format("Error attaching EBS volume {} to instance {}: {}. The volume "
                                                      "is currently attached to instance {}",
                                                      base::strings::Quote(vol_id), base::strings::Quote(instance_id), err.message(), base::strings::Quote(a->Text("instanceId"))));
        }
      }
    }
  }
  return base::Status(err.code(),
                      fmt::format("Error attaching EBS volume {} to instance {}: {}", base::strings::Quote(vol_id), base::strings::Quote(instance_id), err.message()));
}

// Attaches a volume and returns its path, as in "/dev/xvdf". It resolves the IDs, reserves a name,
// sends AttachVolume, waits for "attached" and then compares the record with what was asked for.
// The reservation is given up by `release`, which runs on each return after it is set up.
base::Result<std::string> Cloud::AttachDisk(const std::string& volume, const NodeName& node, bool read_only) {
  UNICORV_ASSIGN_OR_RETURN(auto vol_id, MapToAWSVolumeID(volume));
  auto in = GetFullInstance(node);
  if (!in.ok()) {
    return base::Status(in.status().code(), fmt::format("error finding instance {}: {}", node, in.status().message()));
  }
  if (read_only) return base::InvalidArgument("AWS volumes cannot be mounted read-only");
  // Checked before a name is reserved, so a refusal leaves nothing behind.
  if (!Mutating("AttachDisk")) return base::FailedPrecondition("no cluster ID: volumes are not attached");
  UNICORV_ASSIGN_OR_RETURN(auto dev, GetMountDevice(*in, vol_id, true));
  // Named, not a structured binding: the release lambda captures it.
  const std::string name = dev.first;
  const bool attached = dev.second;
  std::string path = "/dev/xvd" + name;
  // Set once the outcome is known: the request failed or the volume is attached. If the wait fails
  // it stays false and the name stays reserved, because EC2 may still complete the attachment. A
  // retry then finds the reservation, sends no second AttachVolume and goes on waiting.
  bool ended = false;
  // Declared after everything its lambda refers to, so it is destroyed first and the references
  // still hold when it runs.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] {
    if (ended && !EndAttaching(*in, vol_id, name)) {
      base::LogError("endAttaching called for disk {} when attach not in progress", base::strings::Quote(vol_id));
    }
  }};
  // A volume that already has a name is attached or being attached, so the request is skipped and
  // the wait below settles which.
  if (!attached) {
    auto res = api_->EC2("AttachVolume", {{"Device", path}, {"InstanceId", in->InstanceId}, {"VolumeId", vol_id}});
    if (!res.ok()) {
      ended = true;
      return WrapAttachError(res.status(), vol_id, in->InstanceId);
    }
    {
      // Scoped so that the lock is gone before the long wait and before `release` calls
      // EndAttaching, which takes it too.
      base::MutexLock l(attaching_mu_);
      if (auto& a = allocators_[in->PrivateDnsName]) a->Deprioritize(name);
    }
    UNICORV_V(2)("AttachVolume volume={} instance={} request returned {}", base::strings::Quote(vol_id), base::strings::Quote(in->InstanceId),
                 AttachmentText(*res));
  }
  UNICORV_ASSIGN_OR_RETURN(auto att, WaitForAttachment(vol_id, "attached"));
  ended = true;
  if (!att) {
    return base::Internal(fmt::format("unexpected state: attachment nil after attached {} to {}", base::strings::Quote(volume), base::strings::Quote(node)));
  }
  // The state "attached" alone does not show that this request was the one fulfilled. The record
  // must carry the requested path, compared in full, and then the requested instance.
  if (att->Text("device") != path) {
    return base::Internal(fmt::format("disk attachment of {} to {} failed: requested device {} but found {}",
                                      base::strings::Quote(volume), base::strings::Quote(node), base::strings::Quote(path), base::strings::Quote(att->Text("device"))));
  }
  if (att->Text("instanceId") != in->InstanceId) {
    return base::Internal(fmt::format("disk attachment of {} to {} failed: requested instance {} but found {}",
                                      base::strings::Quote(volume), base::strings::Quote(node), base::strings::Quote(in->InstanceId), base::strings::Quote(att->Text("instanceId"))));
  }
  return path;
}

// Detaches a volume, waits until it reports "detached" and then gives up a reservation that is
// still there. If the request or the wait fails, the reservation stays, since the device may still
// be taken.
base::Result<std::string> Cloud::DetachDisk(const std::string& volume, const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto vol_id, MapToAWSVolumeID(volume));
  auto in = GetFullInstance(node);
  // A missing instance cannot hold the disk, so this counts as success with an empty path.
  if (base::Is(in.status(), kInstanceNotFound)) {
    base::LogWarning("Instance {} does not exist. DetachDisk will assume disk {} is not attached to it.", base::strings::Quote(node),
                     base::strings::Quote(volume));
    return std::string();
  }
  if (!in.ok()) return in.status();
  if (!Mutating("DetachDisk")) return base::FailedPrecondition("no cluster ID: volumes are not detached");
  UNICORV_ASSIGN_OR_RETURN(auto dev, GetMountDevice(*in, vol_id, false));
  // Not an error: the request is sent all the same and EC2's answer decides.
  if (!dev.second) base::LogWarning("DetachDisk called on non-attached disk: {}", volume);
  auto res = api_->EC2("DetachVolume", {{"InstanceId", in->InstanceId}, {"VolumeId", vol_id}});
  if (!res.ok()) {
    return base::Status(res.status().code(), fmt::format("error detaching EBS volume {} from {}: {}", base::strings::Quote(vol_id),
                                                         base::strings::Quote(in->InstanceId), res.status().message()));
  }
  if (res->Text("volumeId").empty()) return base::Internal("no response from DetachVolume");
  UNICORV_ASSIGN_OR_RETURN(auto left, WaitForAttachment(vol_id, "detached"));
  // The record may be one remembered from an earlier check, so it is logged and does not fail the
  // detach.
  if (left) {
    UNICORV_V(2)("waitForAttachmentStatus returned non-nil attachment with state=detached: {}", AttachmentText(*left));
  }
  {
    // The lock ends with this block because EndAttaching takes it again. The lookup uses find, so
    // a detach does not create an allocator for a node that had none.
    base::MutexLock l(attaching_mu_);
    auto it = allocators_.find(in->PrivateDnsName);
    if (it != allocators_.end()) it->second->Deprioritize(dev.first);
  }
  // The name is empty when GetMountDevice did not find the volume. False is normal here, because a
  // completed AttachDisk has already dropped its reservation; one is left over when its wait
  // failed.
  if (!dev.first.empty()) (void)EndAttaching(*in, vol_id, dev.first);
  return "/dev/xvd" + dev.first;
}

// Answers from the instance's device list and not from the volume, so a name that is merely
// reserved in attaching_ does not count. An instance that no longer exists gives false, not an
// error.
base::Result<bool> Cloud::DiskIsAttached(const std::string& volume, const NodeName& node) {
  auto in = GetFullInstance(node);
  if (base::Is(in.status(), kInstanceNotFound)) {
    base::LogWarning("Instance {} does not exist. DiskIsAttached will assume disk {} is not attached to it.", base::strings::Quote(node),
                     base::strings::Quote(volume));
    return false;
  }
  if (!in.ok()) return in.status();
  auto vol_id = MapToAWSVolumeID(volume);
  if (!vol_id.ok()) {
    return base::Status(vol_id.status().code(), fmt::format("error mapping volume spec {} to aws id: {}", base::strings::Quote(volume),
                                                            vol_id.status().message()));
  }
  for (const auto& [dev, vol] : in->BlockDevices) {
    if (vol == *vol_id) return true;
  }
  return false;
}

// Looks up instances by private DNS name, at most 150 names per query: 320 names make batches of
// 150, 150 and 20. An empty `states` sets no state filter. An error in one batch discards what
// earlier ones found, while a name without an instance is just missing from the result.
base::Result<std::vector<Ec2Instance>> Cloud::GetInstancesByNodeNames(const std::vector<std::string>& names,
                                                                     const std::vector<std::string>& states) {
  constexpr size_t kBatch = 150;
  std::vector<Ec2Instance> found;
  for (size_t i = 0; i < names.size(); i += kBatch) {
    Filters f{{"private-dns-name", {names.begin() + i, names.begin() + std::min(names.size(), i + kBatch)}}};
    if (!states.empty()) f.push_back({"instance-state-name", states});
    auto list = DescribeInstances(std::move(f));
    if (!list.ok()) {
      UNICORV_V(2)("Failed to describe instances [{}]", fmt::join(names, " "));
      return list.status();
    }
    found.insert(found.end(), list->begin(), list->end());
  }
  if (found.empty()) {
    UNICORV_V(3)("Failed to find any instances [{}]", fmt::join(names, " "));
  }
  return found;
}

// Checks many disks with one instance lookup instead of one per disk. The result has an entry for
// each node that named at least one disk; a node with an empty list is left out.
base::Result<std::map<NodeName, std::map<std::string, bool>>> Cloud::DisksAreAttached(
    const std::map<NodeName, std::vector<std::string>>& node_disks) {
  std::map<NodeName, std::map<std::string, bool>> out;
  if (node_disks.empty()) return out;
  std::vector<std::string> names;
  for (const auto& [node, disks] : node_disks) {
    names.push_back(node);
    // Set to false up front, so disks of nodes for which no instance is found are still answered.
    for (const auto& d : disks) out[node][d] = false;
  }
  UNICORV_ASSIGN_OR_RETURN(auto found, GetInstancesByNodeNames(names, {}));
  if (found.empty()) {
    UNICORV_V(2)("DisksAreAttached found no instances matching node names; will assume disks not attached");
    return out;
  }
  for (const auto& in : found) {
    // No state filter was passed, so terminated instances can be in the list; their devices must
    // not mark a disk as attached.
    if (in.State == "terminated") continue;
    auto node = out.find(in.PrivateDnsName);
    if (node == out.end()) continue;
    for (auto& [disk, attached] : node->second) {
      auto vol_id = MapToAWSVolumeID(disk);
      if (!vol_id.ok()) {
        return base::Status(vol_id.status().code(), fmt::format("error mapping volume spec {} to aws id: {}", base::strings::Quote(disk),
                                                                vol_id.status().message()));
      }
      // Combined with the earlier value, so a later device or a second instance of the same name
      // cannot turn true back to false.
      for (const auto& [dev, vol] : in.BlockDevices) attached = attached || vol == *vol_id;
    }
  }
  return out;
}

// Takes the device of the first attachment whatever its state, unlike VolumeAttachmentState, which
// settles on the last one that has a state.
base::Result<std::string> Cloud::GetDiskPath(const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto vol_id, MapToAWSVolumeID(volume));
  UNICORV_ASSIGN_OR_RETURN(auto vol, DescribeVolume(vol_id));
  auto atts = vol.Items("attachmentSet");
  if (atts.empty()) return base::NotFound(fmt::format("No attachment to volume {}", volume));
  return atts[0]->Text("device");
}

// Total IOPS for an io1 volume, held between 100 and 20000: 10 GB at 5 per GB gives 50, raised to
// 100; 100 GB at 30 gives 3000; 500 GB at 50 gives 25000, cut to 20000.
int64_t Io1Iops(int64_t capacity_gb, int64_t iops_per_gb) {
  // Both come from the claim and the storage class: their product may not
  // fit an int, and each is at most 2^31, so it fits 64 bits.
  return std::clamp<int64_t>(capacity_gb * iops_per_gb, 100, 20000);
}

// Collects the zones of the running instances that are not masters. No instance at all is an
// error, but masters alone give an empty set, which CreateDisk checks before it chooses from it.
base::Result<std::set<std::string>> Cloud::GetCandidateZonesForDynamicVolume() {
  UNICORV_ASSIGN_OR_RETURN(auto list, DescribeInstances({{"instance-state-name", {"running"}}}));
  if (list.empty()) return base::NotFound("no instances returned");
  std::set<std::string> zones;
  for (const auto& in : list) {
    // The tag's key alone marks a master, under either prefix; its value is not read.
    bool master = std::any_of(in.Tags.begin(), in.Tags.end(), [](const auto& t) {
      return t.first == "corvane.internal/role/master" || t.first == "cvz.internal/role/master";
    });
    if (master) {
      UNICORV_V(4)("Ignoring master instance {} in zone discovery", base::strings::Quote(in.InstanceId));
      continue;
    }
    zones.insert(in.AvailabilityZone);
  }
  UNICORV_V(2)("Found instances in zones {}", zones);
  return zones;
}

base::Result<std::string> Cloud::CreateDisk(const VolumeOptions& o) {
  if (!Mutating("CreateDisk")) return base::FailedPrecondition("no cluster ID: volumes are not created");
  // Asked even when the options name a zone, so a failure here stops the creation in that case
  // too.
  auto listed = GetCandidateZonesForDynamicVolume();
  if (!listed.ok()) {
    return base::Status(listed.status().code(),
                        fmt::format("error querying for all zones: {}", listed.status().message()));
  }
  const std::set<std::string>& candidates = *listed;
  std::string zone;
  if (!o.ZonePresent && !o.ZonesPresent) {
    // Without a zone in the options the cluster's own zones are the choice; an empty set is
    // refused before ChooseZoneForVolume sees it.
    if (candidates.empty()) return base::FailedPrecondition("no zone to create the volume in: no cluster instance has one");
    UNICORV_ASSIGN_OR_RETURN(zone, volume::util::ChooseZoneForVolume(candidates, o.PVCName));
  } else if (o.ZonesPresent && !o.ZonePresent) {
    UNICORV_ASSIGN_OR_RETURN(auto set, volume::util::ZonesToSet(o.AvailabilityZones));
    UNICORV_ASSIGN_OR_RETURN(zone, volume::util::ChooseZoneForVolume(set, o.PVCName));
  } else if (o.ZonePresent && !o.ZonesPresent) {
    UNICORV_RETURN_IF_ERROR(volume::util::ValidateZone(o.AvailabilityZone));
    zone = o.AvailabilityZone;
  }
  std::string type = o.VolumeType.empty() ? "gp2" : o.VolumeType;
  int64_t iops = 0;
  // IOPS are computed for io1 alone; for the other types the value stays 0 and the parameter is
  // left out below.
  if (type == "io1") {
    iops = Io1Iops(o.CapacityGB, o.IOPSPerGB);
  } else if (type != "gp2" && type != "sc1" && type != "st1") {
    return base::InvalidArgument(fmt::format("invalid AWS VolumeType {}", base::strings::Quote(o.VolumeType)));
  }
  Params p{{"AvailabilityZone", zone}, {"Size", std::to_string(o.CapacityGB)}, {"VolumeType", type}};
  // A key implies encryption, even if the option itself is off.
  bool encrypted = o.Encrypted || !o.KmsKeyId.empty();
  p.emplace_back("Encrypted", encrypted ? "true" : "false");
  if (!o.KmsKeyId.empty()) p.emplace_back("KmsKeyId", o.KmsKeyId);
  if (iops > 0) p.emplace_back("Iops", std::to_string(iops));
  UNICORV_ASSIGN_OR_RETURN(auto res, api_->EC2("CreateVolume", std::move(p)));
  std::string vol_id = res.Text("volumeId");
  if (vol_id.empty()) return base::Internal("VolumeID was not returned by CreateVolume");
  // Built with the zone that EC2 reports. DeleteDisk takes this same form and maps it back to the
  // bare ID.
  std::string name = "aws://" + res.Text("availabilityZone") + "/" + vol_id;
  // Tagging is a separate request, so the volume exists by now. If it fails the volume is deleted
  // again, or it would be left over without its tags.
  if (auto st = CreateTags(vol_id, "owned", o.Tags); !st.ok()) {
    auto del = DeleteDisk(name);
    // A false result, meaning the volume was already gone, counts as deleted. If the delete fails,
    // the status has the tagging error's code and the delete's text, and the name tells which
    // volume may remain.
    if (!del.ok()) {
      return base::Status(st.code(), fmt::format("error tagging volume {}, could not delete the volume: {}", name,
                                                 del.status().message()));
    }
    return base::Status(st.code(), fmt::format("error tagging volume {}: {}", name, st.message()));
  }
  return name;
}

base::Result<bool> Cloud::DeleteDisk(const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto vol_id, MapToAWSVolumeID(volume));
  if (!Mutating("DeleteDisk")) return base::FailedPrecondition("no cluster ID: volumes are not deleted");
  return DeleteVolume(vol_id);
}

// True means that this call deleted the volume, false that it was already gone, so a repeated
// delete is no error. A volume in use gets its own kind of error, apart from other failures.
base::Result<bool> Cloud::DeleteVolume(const std::string& vol_id) {
  auto res = api_->EC2("DeleteVolume", {{"VolumeId", vol_id}});
  if (res.ok()) return true;
  if (HasReason(res.status(), "InvalidVolume.NotFound")) return false;
  if (HasReason(res.status(), "VolumeInUse")) return volume::NewDeletedVolumeInUseError(res.status().message());
  return base::Status(res.status().code(),
                      fmt::format("error deleting EBS volume {}: {}", base::strings::Quote(vol_id), res.status().message()));
}

// Reads the zone from EC2 and derives the region from it, so both labels rest on one source. A
// volume without a zone is an error, not a partial set of labels.
base::Result<std::map<std::string, std::string>> Cloud::GetVolumeLabels(const std::string& volume) {
  UNICORV_ASSIGN_OR_RETURN(auto vol_id, MapToAWSVolumeID(volume));
  UNICORV_ASSIGN_OR_RETURN(auto vol, DescribeVolume(vol_id));
  std::string zone = vol.Text("availabilityZone");
  if (zone.empty()) return base::NotFound(fmt::format("volume did not have AZ information: {}", base::strings::Quote(vol_id)));
  UNICORV_ASSIGN_OR_RETURN(auto region, AzToRegion(zone));
  return std::map<std::string, std::string>{{kZoneLabel, zone}, {kRegionLabel, region}};
}

base::Result<std::map<std::string, std::string>> Cloud::GetLabelsForVolume(const api::PersistentVolume& pv) {
  const auto& src = pv.Spec.PersistentVolumeSource.AWSElasticBlockStore;
  // A volume of another kind gets an empty map and costs no EC2 call.
  if (!src) return std::map<std::string, std::string>{};
  return GetVolumeLabels(src->VolumeID);
}

}  // namespace unicorv::pkg::cloudprovider::aws
