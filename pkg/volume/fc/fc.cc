/*
 * Mounts Fibre Channel disks for pods. A disk is found by WWN and LUN among the by-path links
 * under the configured root, mounted once per node on a global directory, and bound from there
 * into each pod's volume directory. Plugin validates the source and fills in an FCVolume, which is
 * mounter and unmounter in one; an unmounter carries only names, so its tear-down gets the global
 * directory from the shared disk code. That shared code drives the sequence and calls back for
 * attaching and detaching.
 */
#include "pkg/volume/fc/fc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "base/log.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::fc {

namespace {

namespace fs = std::filesystem;
using util::blockdev::HostPath;

base::Result<util::blockdev::SourceOf<v1::FCVolumeSource>> GetVolumeSource(const Spec& spec) {
  return util::blockdev::GetVolumeSource(spec, &v1::VolumeSource::FC, &v1::PersistentVolumeSource::FC,
                                         "Spec does not reference a FibreChannel volume type");
}

// True when `name` carries `needle` not followed by another digit (LUN 1
// must not match the entries of LUN 10 to 19).
bool HasNeedle(const std::string& name, const std::string& needle) {
  // The search goes on from the next position after a rejected match, so an early "-lun-1" inside
  // "-lun-10" does not hide a valid one later in the same name.
  for (size_t at = name.find(needle); at != std::string::npos; at = name.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == name.size() || !std::isdigit(static_cast<unsigned char>(name[end]))) return true;
  }
  return false;
}

// Resolves the first matching link to its device, along with the multipath device found for it, if
// there is one. WWN 500a0981891b8dc5 and LUN 0 look for "-fc-0x500a0981891b8dc5-lun-0". Both
// fields are empty when nothing matches.
FoundDisk FindDisk(const std::string& root, const std::string& wwn, const std::string& lun) {
  const std::string needle = "-fc-0x" + wwn + "-lun-" + lun;
  const std::string dir = HostPath(root, "/dev/disk/by-path/");
  for (const auto& name : util::blockdev::ReadDirNames(dir)) {
    if (!HasNeedle(name, needle)) continue;
    std::error_code ec;
    fs::path resolved = fs::canonical(dir + name, ec);
    // A link that cannot be resolved, such as one whose device has vanished, is passed over in
    // favour of the next match.
    if (ec) continue;
    return {resolved.string(), util::blockdev::FindMultipathDeviceMapper(root, resolved.filename().string())};
  }
  return {};
}

// Asks the SCSI hosts to look for new devices. This is best effort: a host whose scan file cannot
// be opened is skipped, and the result shows only in the next search.
void ScsiHostRescan(const std::string& root) {
  const std::string dir = HostPath(root, "/sys/class/scsi_host/");
  for (const auto& host : util::blockdev::ReadDirNames(dir)) {
    int fd = ::open((dir + host + "/scan").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    (void)!::write(fd, "- - -", 5);
    ::close(fd);
  }
}

}  // namespace

// Searches the WWNs twice with one rescan in between, and stops early only for a multipath device.
// A plain disk from the first pass is kept, yet the rescan and second pass still run in case a
// multipath device turns up. The result is empty if neither pass finds anything.
FoundDisk SearchDisk(const std::string& root, const std::vector<std::string>& wwns, const std::string& lun) {
  FoundDisk found;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& wwn : wwns) {
      // Keep the first plain disk seen: a later WWN without links must not
      // forget it.
      FoundDisk d = FindDisk(root, wwn, lun);
      // If the first WWN gives /dev/sdb and the second gives nothing, /dev/sdb stays in place.
      if (!d.disk.empty() || found.disk.empty()) found = d;
      if (!found.multipath.empty()) return found;
    }
    // No rescan follows the second pass, as nothing would look at its outcome.
    if (pass == 0) ScsiHostRescan(root);
  }
  return found;
}

namespace {

class Plugin;

class FCVolume final : public Mounter, public Unmounter {
 public:
  FCVolume(Plugin* plugin, std::string vol_name, std::string pod_uid)
      : plugin_(plugin), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}
  // Filled in by NewMounterInternal only. In an unmounter these stay empty, so tear-down must not
  // derive anything from them.
  std::vector<std::string> wwns;
  std::string lun, fs_type;
  bool read_only = false;

  std::string GetPath() const override;
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, !read_only, true}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override;
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override;

 private:
  // The node-wide directory the device is mounted on: the first WWN and
  // the LUN under the plug-in's directory.
  std::string MakeGlobalPDName() const;
  base::Status AttachDisk(mount::Interface& mounter, const std::string& global);
  // Unmounts the global mount directory; the device stays known to the
  // kernel.
  static base::Status DetachDisk(mount::Interface& mounter, const std::string& global);
  Plugin* plugin_;
  std::string vol_name_, pod_uid_;
};

class Plugin final : public PersistentVolumePlugin {
 public:
  explicit Plugin(PluginOptions o) : opts_(std::move(o)) {
    // A caller may supply its own command runner; without one the real one is used, so exe is set
    // for the later mount.
    if (!opts_.exe) opts_.exe = pkg::util::exec::New();
  }
  bool CanSupport(const Spec& spec) const override {
    if (spec.Volume && !spec.Volume->VolumeSource.FC) return false;
    if (spec.PersistentVolume && !spec.PersistentVolume->Spec.PersistentVolumeSource.FC) return false;
    return true;
  }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.FC.emplace();
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Lists all target WWNs in their given order: two of them, a and b, give "[a b]".
    return fmt::format("[{}]", fmt::join(src->source->TargetWWNs, " "));
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Only a LUN that is absent is refused; LUN 0 is a valid number and passes.
    if (!src->source->Lun) return base::InvalidArgument("empty lun");
    // The global mount directory is named after the first WWN.
    if (src->source->TargetWWNs.empty()) return base::InvalidArgument("fc: the volume names no target WWN");
    for (const auto& wwn : src->source->TargetWWNs) {
      // Each WWN is checked before use because the first one becomes part of a directory name.
      if (auto st = util::blockdev::CheckPathParts("fc", "WWN", {wwn}); !st.ok()) return st;
    }
    if (!pod) return base::InvalidArgument("fc volume mounter needs a pod");
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    return NewMounterInternal(spec.Name(), pod->ObjectMeta.UID, *src->source, src->read_only);
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<FCVolume>(this, volume_name, pod_uid));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany"}; }

  VolumeHost* host() const { return host_; }
  const PluginOptions& options() const { return opts_; }

 private:
  // The mounter of a checked source: its WWNs, LUN, file-system type and
  // read-only flag.
  std::unique_ptr<Mounter> NewMounterInternal(const std::string& vol_name, const std::string& pod_uid,
                                              const v1::FCVolumeSource& source, bool read_only) {
    auto m = std::make_unique<FCVolume>(this, vol_name, pod_uid);
    m->wwns = source.TargetWWNs;
    // The LUN is kept as text, since it is used only in link names and in the global directory's
    // name. The dereference relies on NewMounter having checked that it is present.
    m->lun = std::to_string(*source.Lun);
    m->fs_type = source.FSType;
    m->read_only = read_only;
    return m;
  }

  PluginOptions opts_;
  VolumeHost* host_ = nullptr;
};

std::string FCVolume::GetPath() const {
  return plugin_->host()->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                          vol_name_);
}

base::Status FCVolume::AttachDisk(mount::Interface& mounter, const std::string& global) {
  // The search comes before the mount check, so the disk must be found even when the global
  // directory is already mounted.
  FoundDisk found = SearchDisk(plugin_->options().root, wwns, lun);
  if (found.disk.empty() && found.multipath.empty()) return base::NotFound("no fc disk found");
  // The multipath device is preferred because it stands for all paths to the disk, while the plain
  // disk is just one of them.
  const std::string device = found.multipath.empty() ? found.disk : found.multipath;
  // An error from the check is not final here: it falls through to creating the directory, which
  // may simply not exist yet.
  if (auto not_mnt = mounter.IsLikelyNotMountPoint(global); not_mnt.ok() && !*not_mnt) {
    base::LogInfo("fc: {} already mounted", global);
    return base::OkStatus();
  }
  if (!volume::util::MakeDir0750(global).ok()) return base::Internal(fmt::format("fc: failed to mkdir {}, error", global));
  // Always writable: only a read-only pod's bind mount is read-only, so a
  // later writable pod on the node still writes.
  pkg::util::mount::SafeFormatAndMount safe(&mounter, plugin_->options().exe.get());
  if (auto st = safe.FormatAndMount(device, global, fs_type, {}); !st.ok()) {
    // The status code is preserved and only the message gains context, so callers can still tell
    // errors apart by code.
    return base::Status(st.code(), fmt::format("fc: failed to mount fc volume {} [{}] to {}, error {}", device, fs_type,
                                               global, st.message()));
  }
  return base::OkStatus();
}

base::Status FCVolume::SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) {
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("fc volumes need the host's mounter");
  // Must come before MakeGlobalPDName, which reads the first WWN without a check of its own.
  if (wwns.empty()) return base::InvalidArgument("fc: the volume names no target WWN");
  const std::string global = MakeGlobalPDName();
  std::vector<std::string> bind{"bind"};
  // Read-only applies to this pod's bind mount alone.
  if (read_only) bind.push_back("ro");
  // The callback captures local variables by reference, so it may be used only while this call is
  // running.
  util::blockdev::DiskMount dm{"fc", global, bind, read_only, [&] { return AttachDisk(*mounter, global); }};
  auto st = util::blockdev::DiskSetUp(*mounter, *this, dm, dir, fs_group);
  if (!st.ok()) base::LogError("fc: failed to setup");
  return st;
}

base::Status FCVolume::TearDownAt(const std::string& dir) {
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("fc volumes need the host's mounter");
  // The global directory arrives as the callback's argument because an unmounter has no WWN or LUN
  // to build it from. That is also why DetachDisk can be static.
  return util::blockdev::DiskTearDownAt(
      *mounter, dir, [&](const std::string& global) { return DetachDisk(*mounter, global); }, "isMountpoint");
}

// The node-wide mount directory of a WWN and LUN under the plug-in's
// directory.
std::string MakePDNameInternal(VolumeHost* host, const std::string& wwn, const std::string& lun) {
  // WWN 500a0981891b8dc5 with LUN 0 gives "500a0981891b8dc5-lun-0" below the plug-in's directory.
  return (fs::path(host->GetPluginDir(kPluginName)) / (wwn + "-lun-" + lun)).lexically_normal().string();
}

// Only the first WWN counts, so volumes sharing it and the LUN share one global mount, and listing
// the same WWNs in another order leads to a different directory.
std::string FCVolume::MakeGlobalPDName() const { return MakePDNameInternal(plugin_->host(), wwns[0], lun); }

base::Status FCVolume::DetachDisk(mount::Interface& mounter, const std::string& global) {
  // The unmount error keeps its code, and the message names the global directory that is still
  // mounted.
  if (auto st = mounter.Unmount(global); !st.ok()) {
    return base::Status(st.code(), fmt::format("fc detach disk: failed to unmount: {}\nError: {}", global, st.message()));
  }
  return base::OkStatus();
}

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options) {
  return std::make_shared<Plugin>(std::move(options));
}

}  // namespace unicorv::pkg::volume::fc
