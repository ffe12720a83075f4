/*
 * Carries a vSphere disk from the node's virtual machine to the pods and back. The plug-in hands
 * out an attacher, a detacher and mounters, which find their disk through the volume path in the
 * spec. Attach yields a device path, WaitForAttach waits for it on the node, MountDevice mounts it
 * once at the path GetDeviceMountPath gives, and the mounters bind that directory into pods. The
 * way down is the reverse: pod unmounts, UnmountDevice, then Detach. Attach and detach calls to
 * the provider share a lock per node name.
 */
#include "pkg/volume/vsphere_volume/vsphere_volume.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/keymutex/keymutex.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"
#include "pkg/volume/vsphere_volume/plugin.h"

namespace unicorv::pkg::volume::vsphere_volume {

// A pod's inline volume is looked at first, then a persistent volume. The result points into the
// volume the spec refers to and owns nothing, so it must not be used after that volume is gone.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.VsphereVolume) return Source{&*spec.Volume->VolumeSource.VsphereVolume, spec.ReadOnly};
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.VsphereVolume) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.VsphereVolume, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a VSphere volume type");
}

// The cast tells a vSphere provider from another cloud's, so a wrong provider is refused here as a
// status and not met later as a bad pointer. The returned pointer is the same object and stays
// owned by whoever holds the cloud.
base::Result<VSphere*> GetCloudProvider(cloudprovider::Interface* cloud) {
  if (!cloud) {
    base::LogError("Cloud provider not initialized properly");
    return base::FailedPrecondition("Cloud provider not initialized properly");
  }
  if (auto* vs = dynamic_cast<VSphere*>(cloud)) return vs;
  return base::FailedPrecondition("Invalid cloud provider: expected vSphere");
}

// For "[datastore1] corvvols/disk.vmdk" the result ends in "mounts/[datastore1]
// corvvols/disk.vmdk". The check must come before the join, because lexically_normal would fold
// ".." elements away and let the path climb out of the mounts directory. Normalising works on the
// text alone and does not touch the disk.
base::Result<std::string> MakeGlobalPDPath(VolumeHost* host, const std::string& volume_path) {
  if (auto st = util::ValidatePathNoBacksteps(volume_path); !st.ok()) {
    return base::InvalidArgument(fmt::format("invalid vSphere volume path {}: {}", base::strings::Quote(volume_path), st.message()));
  }
  return (std::filesystem::path(host->GetPluginDir(kPluginName)) / "mounts" / volume_path).lexically_normal().string();
}

// Cuts at the last '[', where the datastore name begins: "/var/x/mounts/[ds]\040a/b.vmdk" gives
// "[ds] a/b.vmdk". A plain volume path comes back unchanged, so callers may pass either form; text
// with no '[' is kept whole.
std::string VolPathFromDeviceMountPath(const std::string& path) {
  size_t at = path.rfind('[');
  std::string out = at == std::string::npos ? path : path.substr(at);
  // Mount tables write a space as the octal escape \040. Each pass shortens the text by three
  // characters and adds no backslash, so the loop ends.
  for (size_t i; (i = out.find("\\040")) != std::string::npos;) out.replace(i, 4, " ");
  return out;
}

namespace {

// Also the delay before the first look: a wait with a shorter timeout ends without probing the
// device.
constexpr std::chrono::seconds kPollInterval{1};

// Attaches and detaches on one node run one at a time.
pkg::util::keymutex::KeyMutex& NodeAttachMutex() {
  // One mutex set for the whole process, made on first use, so attachers and detachers created
  // separately still exclude each other.
  static const auto m = pkg::util::keymutex::NewKeyMutex();
  return *m;
}

// Holds the node's lock for a scope, so an early return on error releases it too. It keeps its own
// copy of the name, which makes the unlock use the same key as the lock.
class NodeLock {
 public:
  explicit NodeLock(const std::string& node) : node_(node) { NodeAttachMutex().LockKey(node_); }
  ~NodeLock() { (void)NodeAttachMutex().UnlockKey(node_); }

 private:
  std::string node_;
};

// Covers both halves of attaching: the provider calls, and the wait and mount on the node. It
// borrows the host and the cloud, which must outlive it.
class VmdkAttacher final : public Attacher {
 public:
  VmdkAttacher(VolumeHost* host, VSphere* cloud, std::string node_root)
      : host_(host), cloud_(cloud), node_root_(std::move(node_root)) {}

  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override {
    // Read before the lock is taken, so a spec of another volume type neither waits for the node
    // nor reaches the provider.
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    UNICORV_V(4)("vSphere: Attach disk called for node {}", node);
    NodeLock lock(node);
    auto ids = cloud_->AttachDisk(src.source->VolumePath, src.source->StoragePolicyID, node);
    if (!ids.ok()) {
      base::LogError("Error attaching volume {} to node {}: {}", base::strings::Quote(src.source->VolumePath), base::strings::Quote(node),
                     ids.status().message());
      return ids.status();
    }
    // Only the UUID, the second of the pair, is used: it forms the name under which the node shows
    // the disk. The disk may not be visible there yet, which is why WaitForAttach follows.
    return "/dev/disk/by-id/wwn-0x" + ids->second;
  }

  // Asks the provider about all paths in one call, then maps its answer from paths back to specs.
  // The keys are the callers' own pointers and stay usable only as long as those specs live.
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override {
    std::vector<std::string> paths;
    std::map<std::string, const Spec*> by_path;
    for (const auto& spec : specs) {
      auto src = GetVolumeSource(*spec);
      if (!src.ok()) {
        base::LogError("Error getting volume ({}) source : {}", base::strings::Quote(spec->Name()), src.status().message());
        // One spec of another type does not spoil the check for the rest; it is logged and has no
        // entry in the result.
        continue;
      }
      paths.push_back(src->source->VolumePath);
      by_path[src->source->VolumePath] = spec.get();
    }
    auto attached = cloud_->DisksAreAttached(paths, node);
    if (!attached.ok()) {
      base::LogError("Error checking if volumes ([{}]) are attached to current node ({}). err={}", fmt::join(paths, " "), base::strings::Quote(node),
                     attached.status().message());
      // An error and no table, so that an unknown state is not mistaken for a detached disk.
      return attached.status();
    }
    std::map<const Spec*, bool> result;
    for (const auto& [path, is_attached] : *attached) {
      auto it = by_path.find(path);
      // A path that was not asked about has no spec to stand for and is dropped.
      if (it == by_path.end()) continue;
      result[it->second] = is_attached;
      UNICORV_V(2)("VolumesAreAttached: volume {} (specName: {}) is {}", base::strings::Quote(path), base::strings::Quote(it->second->Name()),
                   is_attached ? "attached" : "no longer attached");
    }
    return result;
  }

  // Returns the path at which the device was found. That path lies below node_root_ when one is
  // set, so MountDevice should be given this result and not the path Attach returned.
  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                          std::chrono::milliseconds timeout) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    const std::string vmdk = src.source->VolumePath;
    // An empty path could name no device, so the call fails at once instead of running out its
    // timeout.
    if (device_path.empty()) {
      return base::InvalidArgument(fmt::format("WaitForAttach failed for VMDK {}: devicePath is empty.", base::strings::Quote(vmdk)));
    }
    const std::string candidate = util::UnderRoot(node_root_, device_path);
    return util::PollForDevice(
        [&]() -> base::Result<std::optional<std::string>> {
          UNICORV_V(5)("Checking VMDK {} is attached", base::strings::Quote(vmdk));
          auto found = util::ProbePath(candidate);
          // Logged only when the probe found the path; the probe's result, error or not, goes back
          // to the poll loop as it is.
          if (found.ok() && *found) base::LogInfo("Successfully found attached VMDK {}.", base::strings::Quote(vmdk));
          return found;
        },
        kPollInterval, timeout,
        fmt::format("Could not find attached VMDK {}. Timeout waiting for mount paths to be created.", base::strings::Quote(vmdk)),
        [&](const base::Status& err) {
          base::LogWarning("Error verifying VMDK ({}) is attached: {}", base::strings::Quote(vmdk), err.message());
        });
  }

  // Fails, like MakeGlobalPDPath, for a volume path with a ".." element.
  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return MakeGlobalPDPath(host_, src.source->VolumePath);
  }

  // Never "ro": read-only is each pod's bind, so a writable pod of the
  // node beside a read-only one still writes.
  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override {
    // The directory is made here so that its failure is named apart from
    // the mount's, in a line of its own.
    UNICORV_RETURN_IF_ERROR(util::PrepareDeviceMountDir(host_, device_mount_path, /*log_failed_make=*/true));
    // Read after the directory is made, so a directory failure is reported first even when the
    // spec is of the wrong type.
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // Set by the helper when it really mounted; a repeated call on a mounted directory leaves it
    // false and logs no formatting line.
    bool mounted = false;
    UNICORV_RETURN_IF_ERROR(util::MountDiskDevice(host_, spec, false, device_path, device_mount_path,
                                                  src.source->FSType, nullptr, &mounted));
    if (mounted) {
      UNICORV_V(4)("formatting spec {} devicePath {} deviceMountPath {} fs {} with options []", spec.Name(),
                   device_path, device_mount_path, src.source->FSType);
    }
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  VSphere* cloud_;
  std::string node_root_;
};

// Undoes the attacher's work. UnmountDevice needs only the node's mounter and Detach only the
// provider.
class VmdkDetacher final : public Detacher {
 public:
  VmdkDetacher(mount::Interface* mounter, VSphere* cloud) : mounter_(mounter), cloud_(cloud) {}

  // `volume_name` may be the volume path or the device mount path, since both end in the datastore
  // path. Detaching a disk that is already gone from the node succeeds without a detach call.
  base::Status Detach(const std::string& volume_name, const std::string& node) override {
    const std::string vmdk = VolPathFromDeviceMountPath(volume_name);
    auto attached = cloud_->DiskIsAttached(vmdk, node);
    // An unknown state does not stop the detach: giving up here could leave a disk attached, while
    // the provider's own answer to DetachDisk settles the matter.
    if (!attached.ok()) {
      base::LogError(
          "Error checking if volume ({}) is already attached to current node ({}). Will continue and try detach "
          "anyway. err={}",
          base::strings::Quote(vmdk), base::strings::Quote(node), attached.status().message());
    } else if (!*attached) {
      base::LogInfo("detach operation was successful. volume {} is already detached from node {}.", base::strings::Quote(vmdk), base::strings::Quote(node));
      return base::OkStatus();
    }
    // Held until return, so the detach does not overlap an attach on the same node.
    NodeLock lock(node);
    if (auto st = cloud_->DetachDisk(vmdk, node); !st.ok()) {
      base::LogError("Error detaching volume {}: {}", base::strings::Quote(vmdk), st.message());
      return st;
    }
    return base::OkStatus();
  }

  base::Status UnmountDevice(const std::string& device_mount_path) override {
    return util::UnmountDiskDevice(mounter_, device_mount_path);
  }

 private:
  mount::Interface* mounter_;
  VSphere* cloud_;
};

// The entry point the host works with. It keeps no state per volume: each object it creates takes
// what it needs from the spec at that time.
class Plugin final : public util::DiskPluginBase {
 public:
  explicit Plugin(std::string node_root)
      : DiskPluginBase(kPluginName, {"ReadWriteOnce"}, false, false), node_root_(std::move(node_root)) {}

  // The volume path doubles as the volume's name, which is what lets Detach find the disk from the
  // name alone.
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return src.source->VolumePath;
  }
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.VsphereVolume) ||
           (spec.Volume && spec.Volume->VolumeSource.VsphereVolume);
  }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce"}; }

  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // Worked out now, so a bad volume path fails here and no mounter is made for it.
    UNICORV_ASSIGN_OR_RETURN(auto global, MakeGlobalPDPath(host_, src.source->VolumePath));
    util::DiskPodHooks hooks;
    // The hooks capture copies of the path, because they run later, when the spec passed in may be
    // gone.
    hooks.before_set_up = [disk = src.source->VolumePath](const std::string& dir) {
      UNICORV_V(5)("vSphere volume setup {} to {}", disk, dir);
    };
    hooks.checked = [](const std::string& dir, const base::Result<bool>& not_mnt) {
      // A missing target is the normal state before a first set-up, so it is not logged as a
      // failure.
      if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
        UNICORV_V(4)("IsLikelyNotMountPoint failed: {}", not_mnt.status().message());
      } else if (not_mnt.ok() && !*not_mnt) {
        UNICORV_V(4)("Something is already mounted to target {}", dir);
      }
    };
    hooks.mkdir_failed = [](const std::string& dir, const base::Status& err) {
      UNICORV_V(4)("Could not create directory {}: {}", dir, err.message());
    };
    hooks.cleanup = util::ShortBindCleanup(nullptr);
    hooks.usage_metrics = false;  // vSphere volumes report no usage
    hooks.success_line = false;  // told by set_up_done, with the volume path
    // Only adds the log line; the status passes through, so a failed set-up stays failed.
    hooks.set_up_done = [disk = src.source->VolumePath](const std::string& dir, base::Status st) {
      if (st.ok()) {
        UNICORV_V(3)("vSphere volume {} mounted to {}", disk, dir);
      }
      return st;
    };
    return util::NewDiskMounter(host_, kPluginName, pod.get(), spec, global, src.read_only, std::move(hooks));
  }
  // Recovers a spec from a pod's mount on the node. Only the name and the volume path come back:
  // file system type and policy are not in the mount and stay empty.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override {
    UNICORV_ASSIGN_OR_RETURN(std::string path, util::DiskNameFromPodMount(host_, kPluginName, mount_path));
    // The recovered text can hold spaces as \040; they must be turned back or the path would not
    // match the datastore path the provider knows.
    for (size_t i; (i = path.find("\\040")) != std::string::npos;) path.replace(i, 4, " ");
    UNICORV_V(5)("vSphere volume path is {}", base::strings::Quote(path));
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.VsphereVolume.emplace().VolumePath = path;
    return NewSpecFromVolume(v);
  }

  // The provider is looked up at creation, so a missing or foreign cloud fails here and an
  // attacher always holds a usable pointer.
  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloudProvider(host_->GetCloudProvider()));
    return std::unique_ptr<Attacher>(std::make_unique<VmdkAttacher>(host_, cloud, node_root_));
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloudProvider(host_->GetCloudProvider()));
    return std::unique_ptr<Detacher>(std::make_unique<VmdkDetacher>(host_->GetMounter(), cloud));
  }

  // Only persistent volumes can be deleted this way; an inline pod volume is refused even if it is
  // a vSphere one.
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.VsphereVolume) {
      return base::InvalidArgument("spec.PersistentVolumeSource.VsphereVolume is nil");
    }
    // The namespace is spelled out because inside the class the plain name finds this method and
    // hides the free function.
    return vsphere_volume::NewDeleter(host_, spec.Name(),
                                      spec.PersistentVolume->Spec.PersistentVolumeSource.VsphereVolume->VolumePath);
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    return vsphere_volume::NewProvisioner(host_, options);
  }

 private:
  // Prefix for device lookups, handed to each attacher.
  std::string node_root_;
};

}  // namespace

// Each call makes a separate plug-in, which has no host until one initialises it.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::string node_root) {
  return std::make_shared<Plugin>(std::move(node_root));
}

}  // namespace unicorv::pkg::volume::vsphere_volume
