// Attaching EBS volumes to nodes through the provider, waiting on the node
// for the device, and the device's one mount per node.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/volume/aws_ebs/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::aws_ebs {
namespace {

// The pause between two looks for the device; the total wait is the caller's timeout.
constexpr std::chrono::seconds kPollInterval{1};

// Covers both sides of an attachment: the cloud calls attach and verify volumes, while the wait
// and the mount work on the node's own paths. The host and cloud pointers are not owned and must
// outlive this object.
class EbsAttacher final : public Attacher, public BulkVolumeVerifier {
 public:
  EbsAttacher(VolumeHost* host, aws::Cloud* cloud, std::string node_root)
      : host_(host), cloud_(cloud), node_root_(std::move(node_root)) {}

  // Returns the device path reported by the provider. A provider error is logged here and then
  // handed on unchanged.
  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    auto path = cloud_->AttachDisk(src.source->VolumeID, node, src.read_only);
    if (!path.ok()) {
      base::LogError("Error attaching volume {} to node {}: {}", base::strings::Quote(src.source->VolumeID), base::strings::Quote(node),
                     path.status().message());
      return path.status();
    }
    return *path;
  }

  // Works by exception: each spec with a readable source starts as attached, and an explicit "not
  // attached" answer turns it to false. If the cloud answers true for v1 and false for v2, the
  // result is the same; a volume left out of the answer stays true. The result is keyed by raw
  // pointers to the caller's specs, so it is usable only while those specs live.
  base::Result<Answer> BulkVerifyVolumes(
      const std::map<std::string, std::vector<std::shared_ptr<const Spec>>>& volumes_by_node) override {
    Answer result;
    std::map<std::string, std::vector<std::string>> ids_by_node;
    std::map<std::string, const Spec*> spec_by_id;
    for (const auto& [node, specs] : volumes_by_node) {
      for (const auto& spec : specs) {
        auto src = GetVolumeSource(*spec);
        if (!src.ok()) {
          base::LogError("Error getting volume ({}) source : {}", base::strings::Quote(spec->Name()), src.status().message());
          // One unreadable spec does not fail the batch; it simply gets no entry in the result.
          continue;
        }
        ids_by_node[node].push_back(src->source->VolumeID);
        result[node][spec.get()] = true;
        spec_by_id[src->source->VolumeID] = spec.get();
      }
    }
    // One call covers all nodes. On failure the whole result is discarded, so the provisional true
    // values never reach the caller.
    auto attached = cloud_->DisksAreAttached(ids_by_node);
    if (!attached.ok()) {
      base::LogError("Error checking if volumes are attached to nodes err = {}", attached.status().message());
      return attached.status();
    }
    for (const auto& [node, ids] : *attached) {
      for (const auto& [id, is_attached] : ids) {
        if (is_attached) continue;
        if (auto it = spec_by_id.find(id); it != spec_by_id.end()) result[node][it->second] = false;
      }
    }
    return result;
  }

  // Runs the bulk check with a single node and picks that node's part out of the answer.
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override {
    base::LogWarning("Attacher.VolumesAreAttached called for node {} - Please use BulkVerifyVolumes for AWS", base::strings::Quote(node));
    auto all = BulkVerifyVolumes({{node, specs}});
    if (!all.ok()) {
      base::LogError("Attacher.VolumesAreAttached - error checking volumes for node {} with {}", base::strings::Quote(node),
                     all.status().message());
      return all.status();
    }
    auto it = all->find(node);
    // The node has no entry when the list was empty or none of its specs had a readable source;
    // that is an empty answer, not an error.
    if (it == all->end()) return std::map<const Spec*, bool>{};
    return it->second;
  }

  // Does not ask the cloud: it looks for the device's path on the node until it appears or the
  // timeout ends the wait.
  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                          std::chrono::milliseconds timeout) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    const std::string id = src.source->VolumeID;
    // Tested before the partition is appended, because an empty path with partition 1 would become
    // "1" and no longer look empty.
    if (device_path.empty()) {
      return base::InvalidArgument(fmt::format("WaitForAttach failed for AWS Volume {}: devicePath is empty.", base::strings::Quote(id)));
    }
    std::string candidate = device_path;
    // Partition 0 means the whole disk. Otherwise the number is appended, so "/dev/xvdba" with
    // partition 1 becomes "/dev/xvdba1", and the result is then placed under the node's root.
    if (src.source->Partition != 0) candidate += std::to_string(src.source->Partition);
    candidate = util::UnderRoot(node_root_, candidate);
    // The callbacks capture locals by reference, so they may run only during this call. A probe
    // that succeeds without a path means the device is not there yet, as opposed to a failed
    // probe, which goes to the error callback.
    return util::PollForDevice(
        [&]() -> base::Result<std::optional<std::string>> {
          UNICORV_V(5)("Checking AWS Volume {} is attached.", base::strings::Quote(id));
          auto found = util::ProbePath(candidate);
          if (found.ok() && *found) base::LogInfo("Successfully found attached AWS Volume {}.", base::strings::Quote(id));
          return found;
        },
        kPollInterval, timeout,
        fmt::format("Could not find attached AWS Volume {}. Timeout waiting for mount paths to be created.", base::strings::Quote(id)),
        [&](const base::Status& err) {
          base::LogError("Error verifying AWS Volume ({}) is attached: {}", base::strings::Quote(id), err.message());
        });
  }

  // The path is built from the volume ID, so asking again for the same volume on this host leads
  // to the same directory.
  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return MakeGlobalPDPath(host_, src.source->VolumeID);
  }

  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override {
    // The mount point has to be ready before the mount; if preparing it fails, nothing is mounted.
    UNICORV_RETURN_IF_ERROR(util::PrepareDeviceMountDir(host_, device_mount_path));
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return util::MountDiskDevice(host_, spec, src.read_only, device_path, device_mount_path, src.source->FSType);
  }

 private:
  VolumeHost* host_;
  aws::Cloud* cloud_;
  std::string node_root_;
};

// Works from names and paths alone, without a spec. The cloud is used for detaching and the
// mounter for unmounting; neither is owned.
class EbsDetacher final : public Detacher {
 public:
  EbsDetacher(mount::Interface* mounter, aws::Cloud* cloud) : mounter_(mounter), cloud_(cloud) {}

  base::Status Detach(const std::string& volume_name, const std::string& node) override {
    // Keeps the last path element, so "a/b/vol-1" gives "vol-1" and a bare ID stays as it is.
    const std::string id = util::PathBase(volume_name);
    // A definite "not attached" counts as success, which makes repeating a detach harmless. If the
    // check itself fails, the state is unknown and the detach is tried anyway, so its own outcome
    // decides the result.
    auto attached = cloud_->DiskIsAttached(id, node);
    if (!attached.ok()) {
      base::LogError(
          "Error checking if volume ({}) is already attached to current node ({}). Will continue and try detach "
          "anyway. err={}",
          base::strings::Quote(id), base::strings::Quote(node), attached.status().message());
    } else if (!*attached) {
      base::LogInfo("detach operation was successful. volume {} is already detached from node {}.", base::strings::Quote(id), base::strings::Quote(node));
      return base::OkStatus();
    }
    // A successful detach also carries a value, which is dropped because callers here need just
    // the status.
    if (auto st = cloud_->DetachDisk(id, node); !st.ok()) {
      base::LogError("Error detaching volumeID {}: {}", base::strings::Quote(id), st.status().message());
      return st.status();
    }
    return base::OkStatus();
  }

  base::Status UnmountDevice(const std::string& device_mount_path) override {
    return util::UnmountDiskDevice(mounter_, device_mount_path);
  }

 private:
  mount::Interface* mounter_;
  aws::Cloud* cloud_;
};

}  // namespace

// The returned object keeps both pointers without owning them, so the host and cloud must outlive
// it.
std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, aws::Cloud* cloud, std::string node_root) {
  return std::make_unique<EbsAttacher>(host, cloud, std::move(node_root));
}
std::unique_ptr<Detacher> NewDetacher(mount::Interface* mounter, aws::Cloud* cloud) {
  return std::make_unique<EbsDetacher>(mounter, cloud);
}

}  // namespace unicorv::pkg::volume::aws_ebs
