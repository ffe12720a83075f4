// Attaching Cinder volumes to the node's instance (waiting for the cloud to
// settle), finding the device on the node, and its one mount per node.
#include <fmt/format.h>
#include <fmt/ranges.h>


#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/wait/wait.h"
#include "pkg/volume/cinder/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::cinder {
namespace {

namespace wait = ::unicorv::machinery::util::wait;
using namespace std::chrono_literals;

// The pause between two looks for the device in WaitForAttach.
constexpr std::chrono::seconds kPollInterval{1};
// The waits grow by a tenth each time, 1s, 1.1s, 1.21s and so on, for at most 10 tries.
const wait::Backoff kOperationFinished{1s, 1.1, 0, 10};
// Grows faster, 1s, 1.2s, 1.44s, and allows two more tries than the wait for a detach.
const wait::Backoff kDiskAttached{1s, 1.2, 0, 15};
const wait::Backoff kDiskDetached{1s, 1.2, 0, 13};

// Turns a node's name into the instance ID used in the calls below, keeping just the last element
// of the ID the cloud reports.
base::Result<std::string> InstanceOf(CinderProvider& cloud, const std::string& node) {
  UNICORV_ASSIGN_OR_RETURN(auto id, cloud.NodeInstanceID(node));
  return LastElement(id);
}

base::Status WaitOperationFinished(CinderProvider& cloud, const std::string& volume) {
  // Lives outside the condition so that the timeout message can name the last status seen.
  std::string status;
  auto st = wait::ExponentialBackoff(kOperationFinished, [&]() -> wait::ConditionResult {
    auto p = cloud.OperationPending(volume);
    if (!p.ok()) return {false, p.status()};
    status = p->second;
    // The pair holds whether an operation is pending and the volume's status, so the wait is over
    // once the first is false.
    return {!p->first, {}};
  });
  // A timeout is reworded to name the volume and its status; other errors are returned as they
  // came.
  if (wait::IsConditionTimedOut(st)) {
    return base::DeadlineExceeded(
        fmt::format("Volume {} is {}, can't finish within the alloted time", base::strings::Quote(volume), status));
  }
  return st;
}

// Waits until the cloud reports the wanted state, with attached choosing the direction, the
// backoff and the wording of the timeout.
base::Status WaitAttachment(CinderProvider& cloud, const std::string& instance, const std::string& volume,
                            bool attached) {
  auto st = wait::ExponentialBackoff(attached ? kDiskAttached : kDiskDetached, [&]() -> wait::ConditionResult {
    auto a = cloud.DiskIsAttached(instance, volume);
    if (!a.ok()) return {false, a.status()};
    // Done when the reported state equals the wanted one: waiting for a detach ends as soon as the
    // answer is false.
    return {*a == attached, {}};
  });
  if (wait::IsConditionTimedOut(st)) {
    return base::DeadlineExceeded(attached
                                      ? fmt::format("Volume {} failed to be attached within the alloted time", base::strings::Quote(volume))
                                      : fmt::format("Volume {} failed to detach within the alloted time", base::strings::Quote(volume)));
  }
  return st;
}

// Attach and VolumesAreAttached work through the cloud's API. WaitForAttach, MountDevice and the
// probing act on the machine they run on, starting from the device path that Attach returned.
class CinderAttacher final : public Attacher {
 public:
  CinderAttacher(VolumeHost* host, std::unique_ptr<CinderProvider> cloud, Settings settings)
      : host_(host), cloud_(std::move(cloud)), settings_(std::move(settings)) {}

  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    const std::string& volume = src.source->VolumeID;
    UNICORV_ASSIGN_OR_RETURN(auto instance, InstanceOf(*cloud_, node));
    // Waits for an operation still running on the volume to end, so that the check and the attach
    // below do not act on a state about to change.
    UNICORV_RETURN_IF_ERROR(WaitOperationFinished(*cloud_, volume));
    // A failed check is not fatal. Just a definite yes skips the attach; an error and a no both
    // lead to AttachDisk.
    auto attached = cloud_->DiskIsAttached(instance, volume);
    if (!attached.ok()) {
      base::LogWarning(
          "Error checking if volume ({}) is already attached to current instance ({}). Will continue and try "
          "attach anyway. err={}",
          base::strings::Quote(volume), base::strings::Quote(instance), attached.status().message());
    }
    if (attached.ok() && *attached) {
      base::LogInfo("Attach operation is successful. volume {} is already attached to instance {}.", base::strings::Quote(volume),
                    base::strings::Quote(instance));
    } else {
      if (auto a = cloud_->AttachDisk(instance, volume); !a.ok()) {
        base::LogInfo("Attach volume {} to instance {} failed with: {}", base::strings::Quote(volume), base::strings::Quote(instance), a.status().message());
        return a.status();
      }
      // Success from AttachDisk is not taken as the end: the method goes on once the cloud reports
      // the volume as attached.
      if (auto w = WaitAttachment(*cloud_, instance, volume, true); !w.ok()) {
        base::LogError("Error waiting for volume {} to be attached from node {}: {}", base::strings::Quote(volume), base::strings::Quote(node), w.message());
        return w;
      }
      base::LogInfo("Attach operation successful: volume {} attached to instance {}.", base::strings::Quote(volume), base::strings::Quote(instance));
    }
    // Asked for on both branches, so a repeated Attach of an attached volume returns a path as
    // well.
    auto path = cloud_->GetAttachmentDiskPath(instance, volume);
    if (!path.ok()) {
      base::LogInfo("Can not get device path of volume {} which be attached to instance {}, failed with: {}",
                    base::strings::Quote(volume), base::strings::Quote(instance), path.status().message());
      return path.status();
    }
    return *path;
  }

  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override {
    // Collects the volume IDs of the specs so that the cloud is asked about them in one call;
    // MarkDetached then works the answer into q.result.
    auto q = util::NewAttachQuery(specs, [](const Spec& spec) -> base::Result<std::string> {
      UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
      return src.source->VolumeID;
    });
    UNICORV_ASSIGN_OR_RETURN(auto instance, InstanceOf(*cloud_, node));
    auto attached = cloud_->DisksAreAttached(instance, q.names);
    if (!attached.ok()) {
      base::LogError(
          "Error checking if Volumes ([{}]) are already attached to current node ({}). Will continue and try attach "
          "anyway. err={}",
          fmt::join(q.names, " "), base::strings::Quote(node), attached.status().message());
      return attached.status();
    }
    util::MarkDetached(q, *attached);
    return q.result;
  }

  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                          std::chrono::milliseconds timeout) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    const std::string id = src.source->VolumeID;
    // An empty path means there is nothing from the attach to go by, so this fails at once instead
    // of polling until the timeout.
    if (device_path.empty()) {
      return base::InvalidArgument(fmt::format("WaitForAttach failed for Cinder disk {}: devicePath is empty.", base::strings::Quote(id)));
    }
    // A copy that the poll may replace on each round, when the cloud says the given path is not to
    // be relied on.
    std::string path = device_path;
    // A failed probe is logged where it happens; the poll below looks again.
    (void)ProbeAttachedVolume();
    return util::PollForDevice(
        [&]() -> base::Result<std::optional<std::string>> {
          UNICORV_V(5)("Checking Cinder disk {} is attached.", base::strings::Quote(id));
          (void)ProbeAttachedVolume();
          // Looked up after the probe, because the probe is what can make the device's link
          // appear. A cloud that trusts the path keeps the one passed in.
          if (!cloud_->ShouldTrustDevicePath()) path = cloud_->GetDevicePath(id);
          // An empty path means the device was not found this time; it counts as absent rather
          // than as an error.
          auto exists = path.empty() ? base::Result<bool>(false) : util::PathExists(path);
          if (exists.ok() && *exists) {
            base::LogInfo("Successfully found attached Cinder disk {} at {}.", base::strings::Quote(id), path);
            return std::optional<std::string>(path);
          }
          base::LogError("Error: could not find attached Cinder disk {} (path: {}): {}", base::strings::Quote(id), base::strings::Quote(path),
                         exists.ok() ? "<nil>" : exists.status().message());
          (void)ProbeAttachedVolume();
          // No value tells the poll to try again. An error from PathExists ends up here too, so it
          // is logged and does not stop the wait before the timeout.
          return std::optional<std::string>();
        },
        kPollInterval, timeout,
        fmt::format("Could not find attached Cinder disk {}. Timeout waiting for mount paths to be created.", base::strings::Quote(id)),
        nullptr);
  }

  // The path depends on the host and the volume ID, not on a pod, so pods on this node that use
  // the same volume share one device mount.
  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return MakeGlobalPDName(host_, src.source->VolumeID);
  }

  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override {
    // The directory must be ready before the device can be mounted on it.
    UNICORV_RETURN_IF_ERROR(util::PrepareDeviceMountDir(host_, device_mount_path));
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // Uses the read-only flag that GetVolumeSource settled on for this spec.
    return util::MountDiskDevice(host_, spec, src.read_only, device_path, device_mount_path, src.source->FSType);
  }

 private:
  // Asks every SCSI host to scan all its targets, then has udev replay its
  // events so the by-id links of new disks appear.
  base::Status ProbeAttachedVolume() {
    // The scan comes first: udev can replay events just for devices the kernel already knows.
    util::RescanScsiHosts(settings_.node_root);
    auto out = settings_.runner->Command("udevadm", {"trigger"})->CombinedOutput();
    if (!out.err.ok()) {
      base::LogError("error running udevadm trigger {}\n", out.err.status.message());
      return out.err.status;
    }
    UNICORV_V(4)("Successfully probed all attachments");
    return base::OkStatus();
  }

  VolumeHost* host_;
  // Owned by this attacher, while the host is borrowed and must outlive it.
  std::unique_ptr<CinderProvider> cloud_;
  Settings settings_;
};

// Detach works through the cloud, and UnmountDevice needs just the host's mounter.
class CinderDetacher final : public Detacher {
 public:
  CinderDetacher(VolumeHost* host, std::unique_ptr<CinderProvider> cloud) : host_(host), cloud_(std::move(cloud)) {}

  base::Status Detach(const std::string& volume_name, const std::string& node) override {
    // Keeps the last path element, so a name such as a/b/vol-1 and a bare vol-1 both give vol-1.
    const std::string volume = util::PathBase(volume_name);
    UNICORV_ASSIGN_OR_RETURN(auto instance, InstanceOf(*cloud_, node));
    UNICORV_RETURN_IF_ERROR(WaitOperationFinished(*cloud_, volume));
    // Just a definite no ends early, as success, which makes a repeated Detach harmless. If the
    // check itself fails, the detach is still tried.
    auto attached = cloud_->DiskIsAttached(instance, volume);
    if (!attached.ok()) {
      base::LogError(
          "Error checking if volume ({}) is already attached to current node ({}). Will continue and try detach "
          "anyway. err={}",
          base::strings::Quote(volume), base::strings::Quote(node), attached.status().message());
    } else if (!*attached) {
      base::LogInfo("detach operation was successful. volume {} is already detached from node {}.", base::strings::Quote(volume), base::strings::Quote(node));
      return base::OkStatus();
    }
    if (auto st = cloud_->DetachDisk(instance, volume); !st.ok()) {
      base::LogError("Error detaching volume {} from node {}: {}", base::strings::Quote(volume), base::strings::Quote(node), st.message());
      return st;
    }
    // Returns success once the cloud no longer reports the volume on this instance, not when the
    // request was merely accepted.
    if (auto st = WaitAttachment(*cloud_, instance, volume, false); !st.ok()) {
      base::LogError("Error waiting for volume {} to detach from node {}: {}", base::strings::Quote(volume), base::strings::Quote(node), st.message());
      return st;
    }
    base::LogInfo("detached volume {} from node {}", base::strings::Quote(volume), base::strings::Quote(node));
    return base::OkStatus();
  }

  base::Status UnmountDevice(const std::string& device_mount_path) override {
    return util::UnmountDiskDevice(host_->GetMounter(), device_mount_path);
  }

 private:
  VolumeHost* host_;
  std::unique_ptr<CinderProvider> cloud_;
};

}  // namespace

// Takes over the cloud provider and the settings; the host stays with the caller.
std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, std::unique_ptr<CinderProvider> cloud, Settings settings) {
  return std::make_unique<CinderAttacher>(host, std::move(cloud), std::move(settings));
}
std::unique_ptr<Detacher> NewDetacher(VolumeHost* host, std::unique_ptr<CinderProvider> cloud) {
  return std::make_unique<CinderDetacher>(host, std::move(cloud));
}

}  // namespace unicorv::pkg::volume::cinder
