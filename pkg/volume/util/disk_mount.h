// The node side shared by the block-disk plug-ins: the disk's one mount per
// node (checked, formatted when blank, mounted once), the pods' bind mounts
// of it, and the wait for an attached device to show up.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util {

// Mounts `device` at `global_dir` unless something is mounted there already
// (then it does nothing). A missing directory is made (0750); a failed
// format or mount removes it again. "ro" in `options` mounts without
// checking or formatting. A removal that fails is told in `cleanup`;
// `mounted`, when given, hears whether this call mounted the device.
base::Status MountDeviceOnce(mount::Interface& mounter, pkg::util::exec::Interface& runner, const std::string& device,
                             const std::string& global_dir, const std::string& fstype,
                             const std::vector<std::string>& options, base::Status* cleanup = nullptr,
                             bool* mounted = nullptr);

// Whether the topmost mount on `dir` is read-only (a device refusing
// writes, a read-only attachment, or one mounted so before); false when
// nothing is mounted there.
base::Result<bool> MountIsReadOnly(mount::Interface& mounter, const std::string& dir);
// FailedPrecondition naming `dir` when the device mount there is read-only:
// a pod that asked to write must never get a read-only bind of it. A mount
// table that cannot be read is logged and passes.
base::Status CheckDeviceMountWritable(mount::Interface& mounter, std::string_view plugin, const std::string& dir);

// Bind-mounts the disk's node mount `global_dir` at the pod's `dir` (with
// "ro" when read-only), unless `dir` is a mount point already. A writable
// volume over a read-only node mount is refused (CheckDeviceMountWritable).
// A failed bind undoes only what it made in `dir`; the node mount, which
// other pods may use, is never touched. A writable volume then gets
// `fs_group` ownership (a failure there is only logged), unless the hooks
// say the plug-in manages no ownership.
//
// A plug-in that words its own pod mounts gives hooks: `cleanup` hears each
// step of a failed bind's clean-up (the step's error, ok when none) and
// answers the error the set-up returns, in place of the shared log lines;
// the others run before a set-up, on its outcome, and in place of the
// shared tear-down.
enum class BindCleanup { kStart, kCheck, kUnmount, kRecheck, kStillMounted, kRemove, kDone };
struct DiskPodHooks {
  std::function<void(const std::string& dir)> before_set_up;
  // The plug-in's own lines for the first mount-point check (a check that
  // fails for another reason than a missing path included), a refused
  // directory creation and the bind about to be made.
  std::function<void(const std::string& dir, const base::Result<bool>& not_mounted)> checked;
  std::function<void(const std::string& dir, const base::Status& err)> mkdir_failed;
  std::function<void(const std::string& dir)> mounting;
  std::function<base::Status(const std::string& dir, base::Status outcome)> set_up_done;
  std::function<base::Status(BindCleanup step, const std::string& dir, const base::Status& mount_error,
                             const base::Status& step_error)>
      cleanup;
  std::function<base::Status(const std::string& dir, mount::Interface& mounter)> tear_down;
  // Whether the volume reports its file system's usage (statfs of the pod
  // directory); the plug-ins whose volumes report none say false.
  bool usage_metrics = true;
  // Whether a writable volume gets the pod's fsGroup and says it is
  // managed (which lets the agent relabel it too); the plug-ins that leave
  // the volume's ownership alone say false.
  bool manage_ownership = true;
  // Whether a bind that succeeded is told in the shared words
  // ("Successfully mounted <dir>"); the plug-ins that tell it their own way,
  // or not at all, say false.
  bool success_line = true;
};
base::Status BindDiskIntoPod(mount::Interface& mounter, const std::string& global_dir, const std::string& dir,
                             bool read_only, const Mounter& volume, std::optional<int64_t> fs_group,
                             const DiskPodHooks& hooks = {});

// The clean-up lines most disk plug-ins log after a failed bind, without
// naming the directory in them ("IsLikelyNotMountPoint check failed: ...",
// "Failed to unmount: ...", "... is still mounted, despite call to
// unmount()..."), and at the end `done` when given; the mount's error is
// returned.
using BindFailedLine = std::function<void(const std::string& dir, const base::Status& mount_error)>;
decltype(DiskPodHooks::cleanup) ShortBindCleanup(BindFailedLine done);
// The pod-mount lines of the plug-ins that word them alike: "cannot
// validate mount point: <dir> <error>", "mkdir failed on disk <dir>
// (<error>)", "attempting to mount <dir>", the short clean-up lines and
// "Mount of disk <dir> failed: <error>".
DiskPodHooks PlainDiskPodHooks();

// One pod's use of a disk that is mounted once per node: set-up bind-mounts
// the node mount at the pod's volume directory, tear-down unmounts and
// removes that directory. An unmounter is made without the node mount.
class DiskPodVolume final : public Mounter, public Unmounter {
 public:
  // `pod_dir` is the pod's volume directory; `global_dir` the node mount.
  DiskPodVolume(VolumeHost* host, std::string pod_dir, std::string global_dir, bool read_only,
                DiskPodHooks hooks = {})
      : host_(host), pod_dir_(std::move(pod_dir)), global_dir_(std::move(global_dir)), read_only_(read_only),
        hooks_(std::move(hooks)), metrics_(pod_dir_) {}

  std::string GetPath() const override { return pod_dir_; }
  base::Result<Metrics> GetMetrics() override {
    return hooks_.usage_metrics ? metrics_.GetMetrics() : MetricsNil().GetMetrics();
  }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return {read_only_, !read_only_ && hooks_.manage_ownership, true}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(pod_dir_, fs_group); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override;
  base::Status TearDown() override { return TearDownAt(pod_dir_); }
  base::Status TearDownAt(const std::string& dir) override;

 private:
  VolumeHost* host_;
  std::string pod_dir_, global_dir_;
  bool read_only_;
  DiskPodHooks hooks_;
  MetricsStatFS metrics_;
};

// The pieces every disk plug-in's roles share, over the host's mounter (a
// host without one is an error):
// - a pod's mounter (pod UID and volume name checked as path elements) and
//   unmounter of the disk whose node mount is `global_dir`;
base::Result<std::unique_ptr<Mounter>> NewDiskMounter(VolumeHost* host, const std::string& plugin_name,
                                                      const v1::Pod* pod, const Spec& spec, std::string global_dir,
                                                      bool read_only, DiskPodHooks hooks = {});
base::Result<std::unique_ptr<Unmounter>> NewDiskUnmounter(VolumeHost* host, const std::string& plugin_name,
                                                          const std::string& pod_uid, const std::string& volume_name,
                                                          DiskPodHooks hooks = {});
// - the node mount of the device: "ro" for a read-only spec (then never
//   checked or formatted), plus the persistent volume's mount options;
base::Status MountDiskDevice(VolumeHost* host, const Spec& spec, bool read_only, const std::string& device,
                             const std::string& global_dir, const std::string& fstype,
                             base::Status* cleanup = nullptr, bool* mounted = nullptr);
// - the node mount's directory, made when missing (a failed check other
//   than a missing path is returned, and so is a failed make, which is
//   logged only when `log_failed_make` says so: the plug-ins whose device
//   mounts log nothing leave it false), called before the spec is read; a
//   host without a mounter is left for MountDiskDevice to refuse;
base::Status PrepareDeviceMountDir(VolumeHost* host, const std::string& global_dir, bool log_failed_make = false);
// - its removal, and the other mounts of the same device;
base::Status UnmountDiskDevice(mount::Interface* mounter, const std::string& global_dir);
base::Result<std::vector<std::string>> DiskDeviceMountRefs(VolumeHost* host, const std::string& global_dir);
// - the spec rebuilt from a pod's mount: the path of its node mount below
//   the plug-in's "mounts" directory.
base::Result<std::string> DiskNameFromPodMount(VolumeHost* host, const std::string& plugin_name,
                                               const std::string& mount_path);

// Makes `dir` and its missing parents, each with mode 0750 (the parents
// less the creation mask); `dir` gets 0750 exactly.
base::Status MakeDir0750(const std::string& dir);

// Asks every SCSI host under `root`/sys/class/scsi_host to scan all its
// channels, targets and LUNs; hosts that cannot be written are skipped.
// `asked`, when given, is told each scan file written to or tried.
void RescanScsiHosts(const std::string& root, const std::function<void(const std::string&)>& asked = {});

// The answers every disk plug-in gives alike: a host from Init, its name
// and access modes, no remount, mount options honoured, pod unmounters
// (reporting usage unless `usage_metrics` is false) and device mount
// references over the host's mounter.
class DiskPluginBase : public PersistentVolumePlugin,
                       public AttachableVolumePlugin,
                       public DeletableVolumePlugin,
                       public ProvisionableVolumePlugin {
 public:
  DiskPluginBase(std::string name, std::vector<std::string> modes, bool bulk, bool usage_metrics = true)
      : name_(std::move(name)), modes_(std::move(modes)), bulk_(bulk), usage_metrics_(usage_metrics) {}

  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  std::string GetPluginName() const override { return name_; }
  bool RequiresRemount() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  bool SupportsBulkVolumeVerification() const override { return bulk_; }
  std::vector<std::string> GetAccessModes() const override { return modes_; }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    DiskPodHooks hooks;
    hooks.usage_metrics = usage_metrics_;
    return NewDiskUnmounter(host_, name_, pod_uid, volume_name, std::move(hooks));
  }
  base::Result<std::vector<std::string>> GetDeviceMountRefs(const std::string& device_mount_path) const override {
    return DiskDeviceMountRefs(host_, device_mount_path);
  }

 protected:
  VolumeHost* host_ = nullptr;

 private:
  std::string name_;
  std::vector<std::string> modes_;
  bool bulk_;
  bool usage_metrics_;
};

// An attachment check of many specs: each readable spec starts as attached
// under its disk name (a spec whose disk cannot be named is logged and left
// out); the provider's answer then marks the disks it reports detached.
struct AttachQuery {
  std::map<const Spec*, bool> result;
  std::vector<std::string> names;
  std::map<std::string, const Spec*> by_name;  // the last spec of a name
};
// `log_prefix` starts the log lines of a plugin that names itself in them.
AttachQuery NewAttachQuery(const std::vector<std::shared_ptr<const Spec>>& specs,
                           const std::function<base::Result<std::string>(const Spec&)>& disk_name,
                           std::string_view log_prefix = "");
void MarkDetached(AttachQuery& query, const std::map<std::string, bool>& answer, std::string_view log_prefix = "");

// A device probe that answers `path` once it exists ("Error checking if
// path exists: ..." when that cannot be told).
base::Result<std::optional<std::string>> ProbePath(const std::string& path);

// Polls `probe` every `interval` (the first poll one interval after the
// call) until it finds the device or `timeout` passes. A probe error is
// logged through `on_error` and polling goes on. Returns the device, or
// DeadlineExceeded with `timeout_message`.
using DeviceProbe = std::function<base::Result<std::optional<std::string>>()>;
base::Result<std::string> PollForDevice(const DeviceProbe& probe, std::chrono::nanoseconds interval,
                                        std::chrono::nanoseconds timeout, const std::string& timeout_message,
                                        const std::function<void(const base::Status&)>& on_error);

// `root` + `path`: device discovery reads a node tree (/dev, /sys) that
// tests move under a temporary root; an empty root is the node's own.
inline std::string UnderRoot(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  return root + path;
}

}  // namespace unicorv::pkg::volume::util
