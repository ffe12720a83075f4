// Attaching GCE disks to nodes through the provider, finding the attached
// disk's device on the node, and the device's one mount per node.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/volume/gce_pd/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::gce_pd {
namespace {

namespace fs = std::filesystem;

// Time between two looks of WaitForAttach. Each look can also run udevadm once, so this sets how
// often udev is nudged.
constexpr std::chrono::seconds kPollInterval{1};
// Used in messages only. ListSdDrives matches on the "sd" name prefix itself, so changing this
// pattern does not change which drives are listed.
constexpr char kDiskSDPattern[] = "/dev/sd*";

// The "/dev/sd*" drives under `root`, sorted.
base::Result<std::set<std::string>> ListSdDrives(const std::string& root) {
  std::set<std::string> out;
  const fs::path dev = util::UnderRoot(root, "/dev");
  std::error_code ec;
  fs::directory_iterator it(dev, ec);
  if (ec) {
    // A tree without /dev has no drives and is not an error; any other failure to open it is
    // reported.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Internal(ec.message());
  }
  // Stepped with the error kept: a read failing part way would throw out of
  // a range loop, and a listing cut short is no list of the drives.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Partitions match as well as whole drives, and the set sorts by text: sda, sda1, sdb. The
    // stored path keeps `root`, so listings made with the same root can be compared entry by
    // entry.
    if (name.starts_with("sd")) out.insert(it->path().string());
  }
  if (ec) return base::Internal(ec.message());
  return out;
}

// Attach and VolumesAreAttached talk to the provider; the wait and the mount work on the node and
// never touch cloud_. The host and cloud pointers are borrowed and must outlive this object, while
// the settings are copied.
class PdAttacher final : public Attacher {
 public:
  PdAttacher(VolumeHost* host, gce::GCECloud* cloud, const Settings& settings)
      : host_(host), cloud_(cloud), settings_(settings) {}

  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    const std::string& pd = src.source->PDName;
    auto attached = cloud_->DiskIsAttached(pd, node);
    // A failed check does not end the attach: the code falls through to AttachDisk, whose own
    // result then decides.
    if (!attached.ok()) {
      base::LogError(
          "Error checking if PD ({}) is already attached to current node ({}). Will continue and try attach "
          "anyway. err={}",
          base::strings::Quote(pd), base::strings::Quote(node), attached.status().message());
    }
    if (attached.ok() && *attached) {
      base::LogInfo("Attach operation is successful. PD {} is already attached to node {}.", base::strings::Quote(pd), base::strings::Quote(node));
    } else if (auto st = cloud_->AttachDisk(pd, node, src.read_only); !st.ok()) {
      base::LogError("Error attaching PD {} to node {}: {}", base::strings::Quote(pd), base::strings::Quote(node), st.message());
      return st;
    }
    // Built from the disk name alone, so "d1" gives /dev/disk/by-id/google-d1. The path is neither
    // probed nor placed under node_root, and it carries no partition; WaitForAttach finds the real
    // device.
    return std::string(kDiskByIdPath) + kDiskGooglePrefix + pd;
  }

  // The result is keyed by the callers' raw Spec pointers, so look entries up with the same
  // objects that were passed in and keep those alive.
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override {
    auto q = util::NewAttachQuery(specs, [](const Spec& spec) -> base::Result<std::string> {
      UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
      return src.source->PDName;
    });
    auto attached = cloud_->DisksAreAttached(q.names, node);
    // Unlike in Attach, a failed check is returned here, since there is no later provider call
    // that could settle the state.
    if (!attached.ok()) {
      base::LogError("Error checking if PDs ([{}]) are already attached to current node ({}). err={}",
                     fmt::join(q.names, " "), base::strings::Quote(node), attached.status().message());
      return attached.status();
    }
    util::MarkDetached(q, *attached);
    return q.result;
  }

  // The device path argument is ignored; the candidates are worked out again from the spec,
  // because the link may show under either of two by-id names.
  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string&,
                                          std::chrono::milliseconds timeout) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    const std::string pd = src.source->PDName;
    // Partition 0 stands for the whole disk and gives no suffix; 2 makes the candidates end in
    // "-part2".
    const std::string partition = src.source->Partition != 0 ? std::to_string(src.source->Partition) : "";
    // Taken once, before the first look: drives already here are never nudged, and those that
    // appear later count as new for the whole wait.
    auto before = ListSdDrives(settings_.node_root);
    if (!before.ok()) {
      base::LogError("Error filepath.Glob(\"{}\"): {}\r\n", kDiskSDPattern, before.status().message());
      // With an empty set every sd drive counts as new, so the wait still runs and `*before` below
      // always has a value.
      before = std::set<std::string>{};
    }
    std::vector<std::string> candidates;
    for (const auto& p : GetDiskByIdPaths(pd, partition)) candidates.push_back(util::UnderRoot(settings_.node_root, p));
    return util::PollForDevice(
        [&]() -> base::Result<std::optional<std::string>> {
          UNICORV_V(5)("Checking GCE PD {} is attached.", base::strings::Quote(pd));
          UNICORV_ASSIGN_OR_RETURN(auto path, VerifyDevicePath(candidates, *before));
          // An empty path means the link is not there yet, which is told to the poller as an empty
          // optional rather than as an error.
          if (path.empty()) return std::optional<std::string>();
          base::LogInfo("Successfully found attached GCE PD {}.", base::strings::Quote(pd));
          return std::optional<std::string>(path);
        },
        kPollInterval, timeout,
        fmt::format("Could not find attached GCE PD {}. Timeout waiting for mount paths to be created.", base::strings::Quote(pd)),
        [&](const base::Status& err) {
          base::LogError("Error verifying GCE PD ({}) is attached: {}", base::strings::Quote(pd), err.message());
        });
  }

  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // NewMounter builds its bind source with the same function, so the device mount and the pods'
    // binds meet at one path.
    return MakeGlobalPDName(host_, src.source->PDName);
  }

  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override {
    // Runs before the spec is read, so the directory exists even when the spec is then refused.
    UNICORV_RETURN_IF_ERROR(util::PrepareDeviceMountDir(host_, device_mount_path));
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    bool mounted = false;
    UNICORV_RETURN_IF_ERROR(util::MountDiskDevice(host_, spec, src.read_only, device_path, device_mount_path,
                                                  src.source->FSType, nullptr, &mounted));
    // Stays false when the device was mounted here already, so a repeated call does not log a
    // format that did not happen.
    if (mounted) {
      UNICORV_V(4)("formatting spec {} devicePath {} deviceMountPath {} fs {} with options {}", spec.Name(),
                   device_path, device_mount_path, src.source->FSType, src.read_only ? "[ro]" : "[]");
    }
    return base::OkStatus();
  }

 private:
  // One look of the wait: nudge udev, then probe the candidates in order, the first found winning.
  // An empty string means none is there yet. A failed nudge is only logged, as the link may appear
  // without it.
  base::Result<std::string> VerifyDevicePath(const std::vector<std::string>& paths,
                                             const std::set<std::string>& before) {
    if (auto st = UdevadmChangeToNewDrives(before); !st.ok()) {
      base::LogError("udevadmChangeToNewDrives failed with: {}", st.message());
    }
    for (const auto& p : paths) {
      // A probe error ends this look at once, leaving the later candidates untried.
      UNICORV_ASSIGN_OR_RETURN(auto found, util::ProbePath(p));
      if (found) return *found;
    }
    return std::string();
  }

  // Only the first drive new since the wait began is nudged, each tick.
  base::Status UdevadmChangeToNewDrives(const std::set<std::string>& before) {
    auto now = ListSdDrives(settings_.node_root);
    if (!now.ok()) {
      return base::Internal(fmt::format("Error filepath.Glob(\"{}\"): {}\r\n", kDiskSDPattern, now.status().message()));
    }
    // With {sda} before and {sda, sdb, sdc} now, only sdb is nudged. `before` is not updated, so
    // the next look picks sdb again.
    for (const auto& drive : *now) {
      if (!before.contains(drive)) return UdevadmChangeToDrive(drive);
    }
    return base::OkStatus();
  }

  base::Status UdevadmChangeToDrive(const std::string& drive) {
    UNICORV_V(5)("udevadmChangeToDrive: drive={}", base::strings::Quote(drive));
    std::error_code ec;
    // Needs the drive to exist still; one that vanished since the listing ends in the error below.
    const std::string resolved = fs::canonical(drive, ec).string();
    if (ec) {
      return base::Internal(
          fmt::format("udevadmChangeToDrive: filepath.EvalSymlinks({}) failed with {}.", base::strings::Quote(drive), ec.message()));
    }
    UNICORV_V(5)("udevadmChangeToDrive: symlink path is {}", base::strings::Quote(resolved));
    // Searched for anywhere in the path, not just at its start, because the resolved path keeps
    // node_root: /r/dev/sdb passes, while a link leading to /r/elsewhere is refused.
    if (resolved.find("/dev/sd") == std::string::npos) {
      return base::InvalidArgument(fmt::format(
          "udevadmChangeToDrive: expected input in the form \"{}\" but drive is {}.", kDiskSDPattern, base::strings::Quote(resolved)));
    }
    // Replays a change event for this one device, which makes udev run its rules again and create
    // a by-id link it had missed.
    auto out = settings_.runner->Command("udevadm", {"trigger", "--action=change", "--property-match=DEVNAME=" + resolved})
                   ->CombinedOutput();
    if (!out.err.ok()) {
      return base::Internal(fmt::format("udevadmChangeToDrive: udevadm trigger failed for drive {} with {}.",
                                        base::strings::Quote(resolved), out.err.status.message()));
    }
    return base::OkStatus();
  }

  VolumeHost* host_;
  gce::GCECloud* cloud_;
  Settings settings_;
};

// Works from names and paths alone, with no spec. Both pointers are borrowed and must outlive it.
class PdDetacher final : public Detacher {
 public:
  PdDetacher(VolumeHost* host, gce::GCECloud* cloud) : host_(host), cloud_(cloud) {}

  base::Status Detach(const std::string& volume_name, const std::string& node) override {
    // Keeps what follows the last slash: "x/d1" gives "d1". Without a slash rfind returns npos,
    // npos + 1 wraps to 0, and the whole name is kept.
    const std::string pd = volume_name.substr(volume_name.rfind('/') + 1);
    auto attached = cloud_->DiskIsAttached(pd, node);
    if (!attached.ok()) {
      base::LogError(
          "Error checking if PD ({}) is already attached to current node ({}). Will continue and try detach "
          "anyway. err={}",
          base::strings::Quote(pd), base::strings::Quote(node), attached.status().message());
    } else if (!*attached) {
      base::LogInfo("Detach operation is successful. PD {} was not attached to node {}.", base::strings::Quote(pd), base::strings::Quote(node));
      return base::OkStatus();
    }
    // Also reached when the check failed; the detach call's own result then decides.
    if (auto st = cloud_->DetachDisk(pd, node); !st.ok()) {
      base::LogError("Error detaching PD {} from node {}: {}", base::strings::Quote(pd), base::strings::Quote(node), st.message());
      return st;
    }
    return base::OkStatus();
  }

  // Undoes MountDevice and takes the path that GetDeviceMountPath gave.
  base::Status UnmountDevice(const std::string& device_mount_path) override {
    return util::UnmountDiskDevice(host_->GetMounter(), device_mount_path);
  }

 private:
  VolumeHost* host_;
  gce::GCECloud* cloud_;
};

}  // namespace

// The settings are taken as given: a null runner is not filled in here as ProbeVolumePlugin does,
// so a direct caller must set one before a wait can nudge a drive.
std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, gce::GCECloud* cloud, const Settings& settings) {
  return std::make_unique<PdAttacher>(host, cloud, settings);
}
std::unique_ptr<Detacher> NewDetacher(VolumeHost* host, gce::GCECloud* cloud) {
  return std::make_unique<PdDetacher>(host, cloud);
}

}  // namespace unicorv::pkg::volume::gce_pd
