// Attaching data disks to a node's machine at a LUN, finding the disk's
// device on the node, and the device's one mount per node.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/util/keymutex/keymutex.h"
#include "pkg/volume/azure_dd/plugin.h"
#include "pkg/volume/util/disk_mount.h"

namespace unicorv::pkg::volume::azure_dd {
namespace {

// One attach at a time per machine picks and uses a free LUN.
pkg::util::keymutex::KeyMutex& VmLunLocks() {
  // The mutex is released from its owner and not deleted, so it outlives the static destructors
  // and a thread still attaching while the process exits finds it whole. C++ runs this initialiser
  // once even when several threads arrive together.
  static auto* locks = pkg::util::keymutex::NewKeyMutex().release();
  return *locks;
}

// Keeps what follows the last slash: an id ending in "/virtualMachines/node-1" gives "node-1".
// Without a slash rfind returns npos, npos + 1 wraps to 0 and the whole id comes back.
std::string VmName(const std::string& instance_id) { return instance_id.substr(instance_id.rfind('/') + 1); }

// This plugin's log lines name it first.
constexpr char kLogPrefix[] = "azureDisk - ";

// The calls hand a value on to each other: Attach returns the LUN as decimal text, WaitForAttach
// takes that text as its device_path and returns the device's real path, and MountDevice takes
// that path. Neither the host nor the cloud is owned.
class DiskAttacher final : public Attacher {
 public:
  DiskAttacher(VolumeHost* host, azure::Cloud* cloud, const Settings& settings)
      : host_(host), cloud_(cloud), settings_(settings) {}

  // The returned text is a LUN such as "1", not a path. A disk that is attached already is
  // answered with its present LUN, so repeating the call attaches nothing twice.
  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) {
      base::LogWarning("failed to get azure disk spec");
      return src.status();
    }
    auto id = cloud_->InstanceID(node);
    if (!id.ok()) {
      base::LogWarning("failed to get azure instance id");
      return base::Status(id.status().code(), fmt::format("failed to get azure instance id for node {}", base::strings::Quote(node)));
    }
    const std::string vm = VmName(*id);
    const std::string& name = src->source->DiskName;
    const std::string& uri = src->source->DataDiskURI;
    auto lun = cloud_->GetDiskLun(name, uri, node);
    // A failed lookup of the LUN does not end the call. This one error earns a warning, and the
    // others go on to the attach below just the same.
    if (base::Is(lun.status(), cloudprovider::kInstanceNotFound)) {
      base::LogWarning("Error checking if volume is already attached to current node ({}). Will continue and try "
                       "attach anyway. err={}", base::strings::Quote(vm), lun.status().message());
    }
    if (lun.ok()) {
      UNICORV_V(4)("Attach operation is successful. volume {} is already attached to node {} at lun {}.", base::strings::Quote(name), base::strings::Quote(vm),
                   *lun);
      return std::to_string(*lun);
    }
    UNICORV_V(4)("GetDiskLun returned: {}. Initiating attaching volume {} to node {}.", lun.status().message(), base::strings::Quote(uri),
                 base::strings::Quote(node));
    // Held until the method returns, so that the LUN picked next is still free when AttachDisk
    // uses it. Without it two threads could both be given LUN 2. The key is the machine's name, so
    // attaches to different machines do not wait for each other.
    pkg::util::keymutex::KeyLock hold(VmLunLocks(), vm);
    auto next = cloud_->GetNextDiskLun(node);
    if (!next.ok()) {
      base::LogWarning("no LUN available for instance {}", base::strings::Quote(node));
      return base::ResourceExhausted(fmt::format("all LUNs are used, cannot attach volume {} to instance {}", base::strings::Quote(name), base::strings::Quote(vm)));
    }
    UNICORV_V(4)("Trying to attach volume {} lun {} to node {}.", base::strings::Quote(uri), *next, base::strings::Quote(node));
    if (auto st = cloud_->AttachDisk(src->managed(), name, uri, node, *next, src->caching); !st.ok()) {
      UNICORV_V(2)("Attach volume {} to instance {} failed with {}", base::strings::Quote(uri), base::strings::Quote(vm), st.message());
      return base::Status(st.code(), fmt::format("Attach volume {} to instance {} failed with {}", base::strings::Quote(name), base::strings::Quote(vm), st.message()));
    }
    UNICORV_V(4)("Attach operation successful: volume {} attached to node {}.", base::strings::Quote(uri), base::strings::Quote(node));
    return std::to_string(*next);
  }

  // The query gathers the disk names, and the cloud is asked about them in one call. A spec
  // without an Azure disk is logged and left out of the answer, while a disk that is not attached
  // stays in it as false. The map's keys are the callers' own Spec addresses, so the specs must
  // live as long as the map is used.
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override {
    auto q = util::NewAttachQuery(
        specs,
        [](const Spec& spec) -> base::Result<std::string> {
          UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
          return src.source->DiskName;
        },
        kLogPrefix);
    auto attached = cloud_->DisksAreAttached(q.names, node);
    if (!attached.ok()) {
      base::LogError("azureDisk - Error checking if volumes ([{}]) are attached to current node ({}). err={}",
                     fmt::join(q.names, " "), base::strings::Quote(node), attached.status().message());
      return attached.status();
    }
    util::MarkDetached(q, *attached, kLogPrefix);
    return q.result;
  }

  // Parses the LUN that Attach returned, has the SCSI hosts rescanned, pauses, looks for the
  // device once and formats it if it is blank and writable. The steps keep this order because a
  // disk attached while the node runs may not be in sysfs before the rescan.
  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                          std::chrono::milliseconds timeout) override {
    // A decimal number with an optional sign, nothing before or after it.
    const auto parsed = base::strings::ParseDecimalInt(device_path);
    // The range is checked before the cast to int: 4294967297 would otherwise narrow to 1 and pick
    // another disk. Text such as "lun1", " 1" or "" has no parsed value and ends here too.
    if (!parsed || *parsed < std::numeric_limits<int>::min() || *parsed > std::numeric_limits<int>::max()) {
      return base::InvalidArgument(fmt::format(
          "azureDisk - Wait for attach expect device path as a lun number, instead got: {}", device_path));
    }
    const int lun = static_cast<int>(*parsed);
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    ScsiHostRescan(settings_.node_root);
    const std::string node = host_->GetHostName();
    // One look, an interval after the rescan (sooner when the time-out is
    // shorter); the volume manager's next call looks again.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(settings_.poll_interval, timeout));
    // An empty string means that no device was found at the LUN. With an interval of 1 s and a
    // time-out of 30 s this point is reached after about 1 s, and a miss is reported as
    // DeadlineExceeded without waiting out the rest.
    const std::string found = FindDiskByLun(lun, settings_.node_root);
    if (found.empty()) {
      return base::DeadlineExceeded(fmt::format("azureDisk - WaitForAttach failed within timeout node ({}) diskId:({}) lun:({})",
                                                node, src.source->DiskName, lun));
    }
    // A read-only disk is never formatted.
    if (!src.read_only) FormatIfNotFormatted(*settings_.runner, found, src.fstype);
    // Formatting hands no status to this method, so the path is returned whether or not a file
    // system was made.
    return found;
  }

  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return DeviceMountPath(host_, src);
  }

  // Can be repeated for a directory where the disk is mounted already. The spec is read after the
  // directory is made, so a spec without an Azure disk fails with the directory left in place.
  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override {
    // The directory is checked and made first, so that its failures are
    // named apart from the mount's.
    if (mount::Interface* mounter = host_->GetMounter()) {
      // A missing directory is the normal state before the first mount, so kNotFound passes and
      // leads to the mkdir below. Other errors, such as a regular file in the middle of the path,
      // stop here.
      auto not_mnt = mounter->IsLikelyNotMountPoint(device_mount_path);
      if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
        return base::Status(not_mnt.status().code(), fmt::format("azureDisk - mountDevice:IsLikelyNotMountPoint failed with {}",
                                                                 not_mnt.status().message()));
      }
      if (!not_mnt.ok()) {
        if (auto made = util::MakeDir0750(device_mount_path); !made.ok()) {
          return base::Status(made.code(),
                              fmt::format("azureDisk - mountDevice:CreateDirectory failed with {}", made.message()));
        }
      }
    }
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // Never "ro" here: read-only is each pod's bind, so a writable pod of the
    // node after a read-only one still writes.
    base::Status cleanup;
    // Two results come back: st tells how the mount went, and cleanup how undoing a failed mount
    // went. When both failed, the message carries both texts, but the code stays that of the
    // mount.
    auto st = util::MountDiskDevice(host_, spec, false, device_path, device_mount_path, src.fstype, &cleanup);
    if (!st.ok() && !cleanup.ok()) {
      return base::Status(st.code(), fmt::format("azureDisk - mountDevice:FormatAndMount failed with {} and clean up "
                                                 "failed with :{}",
                                                 st.message(), cleanup.message()));
    }
    if (!st.ok()) return base::Status(st.code(), fmt::format("azureDisk - mountDevice:FormatAndMount failed with {}", st.message()));
    return base::OkStatus();
  }

 private:
  // Borrowed, like cloud_: both must outlive this object.
  VolumeHost* host_;
  azure::Cloud* cloud_;
  // A copy of the plug-in's settings. Its runner must not be null, since WaitForAttach
  // dereferences it; ProbeVolumePlugin sees to that.
  Settings settings_;
};

// UnmountDevice undoes MountDevice on the node, and Detach undoes Attach at the machine. The
// unmount comes first, when no pod's bind is left on the disk.
class DiskDetacher final : public Detacher {
 public:
  DiskDetacher(VolumeHost* host, azure::Cloud* cloud) : host_(host), cloud_(cloud) {}

  // The disk is named by its URI, the value the plug-in's GetVolumeName returns, and not by its
  // disk name.
  base::Status Detach(const std::string& uri, const std::string& node) override {
    if (uri.empty()) return base::InvalidArgument(fmt::format("invalid disk to detach: {}", base::strings::Quote(uri)));
    // A node whose instance id cannot be had counts as detached. An error here would make the
    // detach for a deleted machine fail again on each retry.
    if (auto id = cloud_->InstanceID(node); !id.ok()) {
      base::LogWarning("no instance id for node {}, skip detaching", base::strings::Quote(node));
      return base::OkStatus();
    }
    UNICORV_V(4)("detach {} from node {}", uri, base::strings::Quote(node));
    if (auto st = cloud_->DetachDiskByName("", uri, node); !st.ok()) {
      base::LogError("failed to detach azure disk {}, err {}", base::strings::Quote(uri), st.message());
      return st;
    }
    UNICORV_V(2)("azureDisk - disk:{} was detached from node:{}", uri, node);
    return base::OkStatus();
  }

  // Takes the directory that GetDeviceMountPath gives. On success the mount is gone and so is the
  // directory.
  base::Status UnmountDevice(const std::string& device_mount_path) override {
    if (auto st = util::UnmountDiskDevice(host_->GetMounter(), device_mount_path); !st.ok()) {
      base::LogInfo("azureDisk - Device {} failed to unmount with error: {}", device_mount_path, st.message());
      return st;
    }
    UNICORV_V(4)("azureDisk - Device {} was unmounted", device_mount_path);
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  azure::Cloud* cloud_;
};

}  // namespace

// The attacher copies the settings but keeps the host and cloud pointers as they are, so the
// caller must keep both alive.
std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, azure::Cloud* cloud, const Settings& settings) {
  return std::make_unique<DiskAttacher>(host, cloud, settings);
}
std::unique_ptr<Detacher> NewDetacher(VolumeHost* host, azure::Cloud* cloud) {
  return std::make_unique<DiskDetacher>(host, cloud);
}

}  // namespace unicorv::pkg::volume::azure_dd
