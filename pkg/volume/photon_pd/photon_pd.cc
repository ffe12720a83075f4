/*
 * Attaches, mounts, creates and deletes Photon Controller disks for pods. Attach asks the cloud
 * for the disk and names the device path it should appear at; WaitForAttach polls a device path
 * until it exists, and MountDevice mounts the disk once per node in a directory named after the
 * disk ID, which the pod mounts then build on. On the way back UnmountDevice clears that directory
 * and removes the SCSI device, and Detach releases the disk in the cloud. The attaching and
 * detaching objects share one process-wide table, which WaitForAttach fills with kernel device
 * names and UnmountDevice empties.
 */
#include "pkg/volume/photon_pd/photon_pd.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::photon_pd {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kPollInterval{1};
// Used three ways: a claim is checked against it, a provisioned volume is given it, and the plugin
// base is constructed with it.
const std::vector<std::string> kAccessModes{"ReadWriteOnce"};

// A borrowed view: source points into the Spec's volume and must not outlive it. read_only comes
// from the Spec, not from a flag in the disk source.
struct Source {
  const v1::PhotonPersistentDiskVolumeSource* source;
  bool read_only;
};

// An inline volume is looked at before a persistent one, so it wins should a Spec hold both.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.PhotonPersistentDisk) {
    return Source{&*spec.Volume->VolumeSource.PhotonPersistentDisk, spec.ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.PhotonPersistentDisk) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.PhotonPersistentDisk, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a Photon Controller persistent disk type");
}

// The source of `spec`, a failure logged as "<what> failed to get volume
// source".
base::Result<Source> SourceFor(const Spec& spec, std::string_view what) {
  auto src = GetVolumeSource(spec);
  if (!src.ok()) base::LogError("Photon Controller attacher: {} failed to get volume source", what);
  return src;
}

// Tells a missing provider from one of another kind, each with its own message, which is both
// logged and returned. The null test comes first because dynamic_cast also yields null for a null
// pointer and would blur the two cases. The caller does not own the result.
base::Result<PCCloud*> GetCloudProvider(cloudprovider::Interface* cloud) {
  auto refuse = [](const char* text) {
    base::LogError("{}", text);
    return base::FailedPrecondition(text);
  };
  if (!cloud) return refuse("Photon Controller Util: Cloud provider not initialized properly");
  if (auto* pc = dynamic_cast<PCCloud*>(cloud)) return pc;
  return refuse("Invalid cloud provider: expected Photon Controller");
}

// The ID becomes a directory name, so it is first checked to be a valid path element. Disk "aa-bb"
// gives <plugin dir>/mounts/aa-bb. UnmountDevice reads the ID back from that last element, so the
// layout must not change on one side only.
base::Result<std::string> MakeGlobalPDPath(VolumeHost* host, const std::string& pd_id) {
  UNICORV_RETURN_IF_ERROR(util::ValidatePathElement("Photon disk ID", pd_id));
  return (fs::path(host->GetPluginDir(kPluginName)) / "mounts" / pd_id).lexically_normal().string();
}

std::string EscapedName() { return pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName); }

// The kernel name (e.g. "sdb") of each disk found on this node, by disk ID.
class DeviceNames {
 public:
  // A later name for the same disk replaces the earlier one, as a disk may come back under another
  // name when it is attached again.
  void Set(const std::string& pd, const std::string& dev) {
    base::MutexLock l(mu_);
    names_[pd] = dev;
  }
  // Hands the name out once. A second call for the same disk, or one for a disk never recorded,
  // returns an empty string.
  std::string Take(const std::string& pd) {
    base::MutexLock l(mu_);
    auto it = names_.find(pd);
    if (it == names_.end()) return "";
    std::string dev = it->second;
    names_.erase(it);
    return dev;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, std::string> names_ GUARDED_BY(mu_);
};

// One table for the whole process, since the attacher that records a name and the detacher that
// uses it are separate objects. It lives in memory only.
DeviceNames& VolumeDeviceNames() {
  static DeviceNames names;
  return names;
}

// The device path when it exists, empty while it does not yet ("Error
// checking if path exists: ..." when that cannot be told).
base::Result<std::string> VerifyDevicePath(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(auto found, util::ProbePath(path));
  if (found) return *found;
  UNICORV_V(4)("verifyDevicePath: path not exists yet");
  return std::string();
}

// NewAttacher has already resolved cloud_, so it is not null here. root_ is put in front of device
// paths when they are looked up on the node.
class PdAttacher final : public Attacher {
 public:
  PdAttacher(VolumeHost* host, PCCloud* cloud, std::string root) : host_(host), cloud_(cloud), root_(std::move(root)) {}

  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, SourceFor(spec, "Attach"));
    UNICORV_V(4)("Photon Controller: Attach disk called for host {}", node);
    const std::string& pd = src.source->PdID;
    if (auto st = cloud_->AttachDisk(pd, node); !st.ok()) {
      base::LogError("Error attaching volume {} to node {}: {}", base::strings::Quote(pd), base::strings::Quote(node), st.message());
      return st;
    }
    // The by-id link carries the disk ID without its dashes: "aa-bb" becomes
    // /dev/disk/by-id/wwn-0xaabb. The path is only derived here; whether it exists is left to
    // WaitForAttach.
    std::string id = pd;
    std::erase(id, '-');
    return "/dev/disk/by-id/wwn-0x" + id;
  }

  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override {
    auto q = util::NewAttachQuery(specs, [](const Spec& spec) -> base::Result<std::string> {
      UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
      return src.source->PdID;
    });
    // One cloud call covers all the collected disk IDs. If it fails, the whole query fails and no
    // partial map is returned; otherwise its answer is worked into q.result, which is keyed by the
    // caller's Spec pointers.
    auto attached = cloud_->DisksAreAttached(q.names, node);
    if (!attached.ok()) {
      base::LogError("Error checking if volumes ([{}]) are attached to current node ({}). err={}", fmt::join(q.names, " "), base::strings::Quote(node),
                     attached.status().message());
      return attached.status();
    }
    util::MarkDetached(q, *attached);
    return q.result;
  }

  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                          std::chrono::milliseconds timeout) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, SourceFor(spec, "WaitForAttach"));
    const std::string pd = src.source->PdID;
    // Refused before the poll starts, because with no path there is nothing to wait for.
    if (device_path.empty()) {
      return base::InvalidArgument(fmt::format("WaitForAttach failed for PD {}: devicePath is empty.", pd));
    }
    // Makes the kernel look for newly attached disks. It runs once, before the polling, since the
    // device link can appear only after the disk has been noticed.
    util::RescanScsiHosts(root_, [](const std::string& scan) { base::LogError("scsiHostScan scan for {}", scan); });
    const std::string candidate = util::UnderRoot(root_, device_path);
    // The callback's empty optional means "not there yet" and keeps the poll going; a value ends
    // it and becomes the result. VerifyDevicePath reports a missing path as an empty string, so
    // that is translated here.
    return util::PollForDevice(
        [&]() -> base::Result<std::optional<std::string>> {
          UNICORV_V(4)("Checking PD {} is attached", pd);
          UNICORV_ASSIGN_OR_RETURN(std::string found, VerifyDevicePath(candidate));
          if (found.empty()) return std::optional<std::string>();
          UNICORV_V(4)("Successfully found attached PD {}.", pd);
          std::error_code ec;
          // Follows the by-id link to the device node, so a link to /dev/sdb records "sdb". If it
          // cannot be resolved, the attach still succeeds; the disk merely has no recorded name,
          // and UnmountDevice will then leave its SCSI device in place.
          const fs::path resolved = fs::canonical(candidate, ec);
          if (!ec) VolumeDeviceNames().Set(pd, resolved.filename().string());
          return std::optional<std::string>(found);
        },
        kPollInterval, timeout, fmt::format("Could not find attached PD {}. Timeout waiting for mount paths to be created.", pd),
        [&](const base::Status&) {
          base::LogWarning("Photon Controller attacher: WaitForAttach with devicePath {} Checking PD {} Error verify path",
                           device_path, pd);
        });
  }

  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, SourceFor(spec, "GetDeviceMountPath"));
    return MakeGlobalPDPath(host_, src.source->PdID);
  }

  // Never "ro": read-only is each pod's bind, so a writable pod of the
  // node beside a read-only one still writes.
  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("mounting a device needs the node's mounter");
    // A path that does not exist counts as not mounted and is created. Any other error is
    // returned, because mounting without knowing the state of the path could stack mounts.
    auto not_mnt = mounter->IsLikelyNotMountPoint(device_mount_path);
    if (!not_mnt.ok()) {
      if (not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
      if (auto st = util::MakeDir0750(device_mount_path); !st.ok()) {
        base::LogError("Failed to create directory at {}. err: {}", base::strings::Quote(device_mount_path), st.message());
        return st;
      }
      // Replaces the error held in not_mnt. Without this the read of *not_mnt further down would
      // have no value, and a directory just created cannot be a mount point.
      not_mnt = true;
    }
    auto src = GetVolumeSource(spec);
    if (!src.ok()) {
      base::LogError("Photon Controller attacher: MountDevice failed to get volume source. err: {}",
                     src.status().message());
      return src.status();
    }
    const std::string& fstype = src->source->FSType;
    // Called whether or not the path is already a mount point; not_mnt only decides whether the
    // line below is logged. The file system type is passed on as the Spec has it, even when empty.
    UNICORV_RETURN_IF_ERROR(util::MountDiskDevice(host_, spec, false, device_path, device_mount_path, fstype));
    if (*not_mnt) {
      UNICORV_V(4)("formatting spec {} devicePath {} deviceMountPath {} fs {} with options []", spec.Name(), device_path,
                   device_mount_path, fstype);
    }
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  PCCloud* cloud_;
  std::string root_;
};

// Works from names and paths alone, with no Spec: Detach takes the disk ID as volume name, and
// UnmountDevice takes the ID from the directory name.
class PdDetacher final : public PhotonDetacher {
 public:
  PdDetacher(mount::Interface* mounter, PCCloud* cloud, std::string root)
      : mounter_(mounter), cloud_(cloud), root_(std::move(root)) {}

  // If the cloud says the disk is not attached, this succeeds without a detach call, so repeating
  // a finished detach does no harm. If the cloud cannot tell, the detach is tried anyway, since
  // giving up could leave the disk bound to the node.
  base::Status Detach(const std::string& volume_name, const std::string& node) override {
    auto attached = cloud_->DiskIsAttached(volume_name, node);
    if (!attached.ok()) {
      base::LogError(
          "Error checking if persistent disk ({}) is already attached to current node ({}). Will continue and "
          "try detach anyway. err={}",
          base::strings::Quote(volume_name), base::strings::Quote(node), attached.status().message());
    } else if (!*attached) {
      UNICORV_V(4)("detach operation was successful. persistent disk {} is already detached from node {}.",
                   base::strings::Quote(volume_name), base::strings::Quote(node));
      return base::OkStatus();
    }
    if (auto st = cloud_->DetachDisk(volume_name, node); !st.ok()) {
      base::LogError("Error detaching volume {}: {}", base::strings::Quote(volume_name), st.message());
      return st;
    }
    return base::OkStatus();
  }

  base::Status WaitForDetach(const std::string& device_path, std::chrono::nanoseconds timeout) override {
    const std::string candidate = util::UnderRoot(root_, device_path);
    // The poll ends on a found value: "" once the path is gone, or when
    // whether it exists cannot be told (kept in `failed`).
    base::Status failed;
    auto done = util::PollForDevice(
        [&]() -> base::Result<std::optional<std::string>> {
          UNICORV_V(4)("Checking device {} is detached.", base::strings::Quote(device_path));
          auto exists = util::PathExists(candidate);
          if (!exists.ok()) {
            failed = base::Internal(fmt::format("Error checking if device path exists: {}", exists.status().message()));
            return std::optional<std::string>("");
          }
          if (*exists) return std::optional<std::string>();
          return std::optional<std::string>("");
        },
        kPollInterval, timeout, fmt::format("Timeout reached; Device {} is still attached", device_path), nullptr);
    // A timeout is reported first. Otherwise the poll ended on a value, and `failed` is still OK
    // unless the existence check itself broke.
    if (!done.ok()) return done.status();
    return failed;
  }

  // Once no mount of the disk is left on the node, its SCSI device goes.
  base::Status UnmountDevice(const std::string& device_mount_path) override {
    // Has to succeed before the name is taken. On an error the entry stays in the table, so a
    // retry still finds the device.
    UNICORV_RETURN_IF_ERROR(util::UnmountDiskDevice(mounter_, device_mount_path));
    const std::string dev = VolumeDeviceNames().Take(fs::path(device_mount_path).filename().string());
    // The name becomes one element of a sysfs path, so anything that could lead out of /sys/block
    // is skipped, as is a disk with no recorded name.
    if (!dev.empty() && dev.find('/') == std::string::npos && dev != "..") {
      // Writing "1" to this file tells the kernel to drop the SCSI device. The temporary stream is
      // flushed and closed at the end of the statement, and a write that fails does not fail the
      // unmount.
      std::ofstream(util::UnderRoot(root_, "/sys/block/" + dev + "/device/delete")) << "1";
    }
    return base::OkStatus();
  }

 private:
  mount::Interface* mounter_;
  PCCloud* cloud_;
  std::string root_;
};

// Turns a claim and its storage class parameters into a new disk and the persistent volume that
// describes it. It keeps its own copy of the options, so the caller's may go away before Provision
// runs.
class PdProvisioner final : public Provisioner {
 public:
  PdProvisioner(VolumeHost* host, VolumeOptions options) : host_(host), options_(std::move(options)) {}

  base::Result<v1::PersistentVolume> Provision() override {
    // Stands in when the options carry no claim, so the code below needs no null checks. It is
    // static because claim refers to it.
    static const v1::PersistentVolumeClaim kNoClaim;
    const auto& claim = options_.PVC ? *options_.PVC : kNoClaim;
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(claim, kAccessModes));
    auto cloud = GetCloudProvider(host_->GetCloudProvider());
    if (!cloud.ok()) {
      base::LogError("Photon Controller Util: CreateVolume failed to get cloud provider. Error [{}]",
                     cloud.status().message());
      return cloud.status();
    }
    PhotonVolumeOptions o;
    // The same figure goes into the disk request and into the volume's capacity below, so the two
    // agree.
    o.CapacityGB = util::ClaimRequestGiB(claim);
    o.Tags = options_.CloudTags;
    o.Name = util::DynamicDiskName(options_.ClusterName, options_.PVName, 255);
    std::string fstype;
    // Every parameter is checked before the disk is created, so an unknown one leaves nothing
    // behind in the cloud. The normalised key is compared, while the message quotes the key as the
    // user wrote it.
    for (const auto& [key, value] : options_.Parameters) {
      const std::string k = util::ParameterKey(key);
      if (k == "flavor") {
        o.Flavor = value;
      } else if (k == "fstype") {
        fstype = value;
        UNICORV_V(4)("Photon Controller Util: Setting fstype to {}", fstype);
      } else {
        const std::string msg = fmt::format("Photon Controller Util: invalid option {} for volume plugin {}.", key, kPluginName);
        base::LogError("{}", msg);
        return base::InvalidArgument(msg);
      }
    }
    // No later step returns an error, so a disk that was created is not left without the volume
    // describing it.
    auto id = (*cloud)->CreateDisk(o);
    if (!id.ok()) {
      base::LogError("Photon Controller Util: failed to CreateDisk. Error [{}]", id.status().message());
      return id.status();
    }
    UNICORV_V(4)("Successfully created Photon Controller persistent disk {}", o.Name);
    auto pv = util::NewProvisionedVolume(options_, kAccessModes, "photon-volume-dynamic-provisioner", o.CapacityGB, {});
    auto& src = pv.Spec.PersistentVolumeSource.PhotonPersistentDisk.emplace();
    src.PdID = *id;
    // The type is written out even when no parameter named one, so a provisioned volume always
    // states its file system.
    src.FSType = fstype.empty() ? "ext4" : fstype;
    return pv;
  }

 private:
  VolumeHost* host_;
  VolumeOptions options_;
};

// Holds its own copies of the volume name and disk ID and therefore does not depend on the Spec it
// was made from.
class PdDeleter final : public Deleter {
 public:
  PdDeleter(VolumeHost* host, std::string vol_name, std::string pd) : host_(host), vol_name_(std::move(vol_name)), pd_(std::move(pd)) {}
  std::string GetPath() const override { return host_->GetPodVolumeDir("", EscapedName(), vol_name_); }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override {
    // The provider is looked up at deletion and not in NewDeleter, so a missing or foreign one
    // shows up as an error of Delete.
    auto cloud = GetCloudProvider(host_->GetCloudProvider());
    if (!cloud.ok()) {
      base::LogError("Photon Controller Util: DeleteVolume failed to get cloud provider. Error [{}]",
                     cloud.status().message());
      return cloud.status();
    }
    if (auto st = (*cloud)->DeleteDisk(pd_); !st.ok()) {
      base::LogError("Photon Controller Util: failed to DeleteDisk for pdID {}. Error [{}]", pd_, st.message());
      return st;
    }
    UNICORV_V(4)("Successfully deleted PhotonController persistent disk {}", pd_);
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  std::string vol_name_, pd_;
};

// Hands out the objects above and gives root_ to those that touch device paths. Attachers and
// detachers need the cloud provider at creation; provisioners and deleters look it up only when
// they run.
class Plugin final : public util::DiskPluginBase {
 public:
  explicit Plugin(std::string root)
      : DiskPluginBase(kPluginName, kAccessModes, false, false), root_(std::move(root)) {}

  // The volume's name is the bare disk ID, the same form that Detach passes to the cloud.
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) {
      base::LogError("Photon volume plugin: GetVolumeName failed to get volume source");
      return src.status();
    }
    return src->source->PdID;
  }
  // Accepts the same two places that GetVolumeSource reads, so a supported Spec also yields a
  // source. The two have to be changed together.
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.PhotonPersistentDisk) ||
           (spec.Volume && spec.Volume->VolumeSource.PhotonPersistentDisk);
  }

  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto source = GetVolumeSource(spec);
    if (!source.ok()) {
      base::LogError("Photon volume plugin: newMounterInternal failed to get volume source");
      return source.status();
    }
    const Source& src = *source;
    // The same directory that GetDeviceMountPath reports for this disk, so the pod's mount finds
    // what MountDevice put there. Read-only is applied at this level, per pod.
    UNICORV_ASSIGN_OR_RETURN(auto global, MakeGlobalPDPath(host_, src.source->PdID));
    util::DiskPodHooks hooks = util::PlainDiskPodHooks();
    hooks.usage_metrics = false;  // Photon volumes report no usage
    hooks.success_line = false;  // a pod mount that worked is not told
    hooks.manage_ownership = false;  // a pod's fsGroup never changes the disk's files
    // Copies the disk ID into the hook. src only points into the Spec, which may be gone by the
    // time the pod's set-up runs.
    hooks.before_set_up = [disk = src.source->PdID](const std::string& dir) {
      UNICORV_V(4)("Photon Persistent Disk setup {} to {}", disk, dir);
    };
    return util::NewDiskMounter(host_, kPluginName, pod.get(), spec, global, src.read_only, std::move(hooks));
  }
  // Rebuilds a Spec from what is mounted on the node. Only the disk ID can be recovered from the
  // mount, so the result is an inline volume with no file system type set.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override {
    UNICORV_ASSIGN_OR_RETURN(std::string pd, util::DiskNameFromPodMount(host_, kPluginName, mount_path));
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.PhotonPersistentDisk.emplace().PdID = pd;
    return NewSpecFromVolume(v);
  }

  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    auto cloud = GetCloudProvider(host_->GetCloudProvider());
    if (!cloud.ok()) {
      base::LogError("Photon Controller attacher: NewAttacher failed to get cloud provider");
      return cloud.status();
    }
    return std::unique_ptr<Attacher>(std::make_unique<PdAttacher>(host_, *cloud, root_));
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    auto cloud = GetCloudProvider(host_->GetCloudProvider());
    if (!cloud.ok()) {
      base::LogError("Photon Controller attacher: NewDetacher failed to get cloud provider. err: {}",
                     cloud.status().message());
      return cloud.status();
    }
    return std::unique_ptr<Detacher>(std::make_unique<PdDetacher>(host_->GetMounter(), *cloud, root_));
  }
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    // Only a persistent volume can be deleted; an inline disk is refused even though CanSupport
    // accepts it.
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.PhotonPersistentDisk) {
      return base::InvalidArgument("spec.PersistentVolumeSource.PhotonPersistentDisk is nil");
    }
    return std::unique_ptr<Deleter>(std::make_unique<PdDeleter>(
        host_, spec.Name(), spec.PersistentVolume->Spec.PersistentVolumeSource.PhotonPersistentDisk->PdID));
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    return std::unique_ptr<Provisioner>(std::make_unique<PdProvisioner>(host_, options));
  }

 private:
  std::string root_;
};

}  // namespace

// node_root is the prefix under which device paths, the SCSI host scan and the sysfs delete file
// are looked up. It does not affect the mount directories, which come from the host.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::string node_root) {
  return std::make_shared<Plugin>(std::move(node_root));
}

}  // namespace unicorv::pkg::volume::photon_pd
