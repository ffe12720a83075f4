/*
 * Turns an iSCSI volume spec into mounts on the node and takes them down again. NewMounter gathers
 * portals, target name, LUN and CHAP secret into an ISCSIDisk, and SetUpAt passes that to the
 * shared block-device code, which calls back to attach the device when it is needed. Teardown
 * starts from a volume name and pod UID alone, so it finds the device from the mount path and not
 * from the disk's fields. Init must run before volumes are made or used, because paths, secrets
 * and the mounter come from the host it stores.
 */
#include "pkg/volume/iscsi/iscsi.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/iscsi/iscsi_util.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::iscsi {

namespace {

// The member pointers name the iSCSI field in both kinds of spec, so inline and persistent volumes
// share one lookup. The result carries the source and the read-only setting; a spec with neither
// kind is an error.
base::Result<util::blockdev::SourceOf<v1::ISCSIVolumeSource>> GetVolumeSource(const Spec& spec) {
  return util::blockdev::GetVolumeSource(spec, &v1::VolumeSource::ISCSI, &v1::PersistentVolumeSource::ISCSI,
                                         "Spec does not reference an ISCSI volume type");
}

// Portal, IQN and interface become parts of the global mount path.
base::Status CheckPathParts(const ISCSIDisk& d) {
  // Without this check an interface such as ".." or a portal such as "../../etc" could lead the
  // mount directory out of the plug-in's own.
  if (auto st = util::blockdev::CheckPathParts("iscsi", "name", {d.Iqn, d.Iface}); !st.ok()) return st;
  for (const auto& p : d.Portals) {
    if (auto st = util::blockdev::CheckPathParts("iscsi", "portal", {p}); !st.ok()) return st;
  }
  return base::OkStatus();
}

class Plugin;

// Serves as mounter and unmounter. When made by NewUnmounter the disk holds only volName and
// podUID, so TearDownAt must not rely on its portals, name or LUN. The plug-in is held by a plain
// pointer and has to outlive the volume.
class ISCSIVolume final : public Mounter, public Unmounter {
 public:
  ISCSIVolume(Plugin* plugin, ISCSIDisk disk) : plugin_(plugin), disk_(std::move(disk)) {}
  bool read_only = false;
  std::string fs_type;
  std::vector<std::string> mount_options;

  std::string GetPath() const override;
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, !read_only, true}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override;
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override;

 private:
  Plugin* plugin_;
  ISCSIDisk disk_;
};

class Plugin final : public PersistentVolumePlugin {
 public:
  explicit Plugin(PluginOptions o) : opts_(std::move(o)) {
    // Filled in here so that Context() can hand out the pointer without a check.
    if (!opts_.exe) opts_.exe = pkg::util::exec::New();
  }
  // Refuses a spec only when it has a volume of another type. A spec with neither volume passes
  // here and is turned away later by GetVolumeSource.
  bool CanSupport(const Spec& spec) const override {
    if (spec.Volume && !spec.Volume->VolumeSource.ISCSI) return false;
    if (spec.PersistentVolume && !spec.PersistentVolume->Spec.PersistentVolumeSource.ISCSI) return false;
    return true;
  }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.ISCSI.emplace();
    // The real portal and target are not known at this point, so the volume's name fills both
    // fields. The spec can identify the volume but not log in to it.
    v.VolumeSource.ISCSI->TargetPortal = volume_name;
    v.VolumeSource.ISCSI->IQN = volume_name;
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    return fmt::format("{}:{}:{}", src->source->TargetPortal, src->source->IQN, src->source->Lun);
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    if (!pod) return base::InvalidArgument("iscsi volume mounter needs a pod");
    // Both values become elements of the pod's volume directory, so they are checked before the
    // secret is looked up.
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    const auto& s = *src->source;
    ISCSIDisk d;
    if (s.SecretRef) {
      // The secret is looked up in the pod's namespace, also when the volume is a persistent one.
      auto secret = util::NodeOrAPISecrets(*host_)(pod->ObjectMeta.Namespace, s.SecretRef->Name);
      if (!secret.ok()) {
        base::LogError("Couldn't get secret from {}/{}", pod->ObjectMeta.Namespace, s.SecretRef->Name);
        // Without an API client the node's copy was the only place to
        // look: what is missing is the client, not the secret.
        if (!host_->GetCorvClient()) return base::FailedPrecondition("Cannot get corv client");
        return secret.status();
      }
      for (const auto& [k, v] : secret->Data) d.secret[k] = v.data;
    }
    d.volName = spec.Name();
    d.podUID = pod->ObjectMeta.UID;
    d.lun = std::to_string(s.Lun);
    // The target portal goes in first because the node-wide directory is named after the first
    // portal. Another order would give the same volume another directory.
    d.Portals.push_back(PortalMounter(s.TargetPortal));
    for (const auto& p : s.Portals) d.Portals.push_back(PortalMounter(p));
    d.Iface = s.ISCSIInterface;
    d.Iqn = s.IQN;
    d.chap_discovery = s.DiscoveryCHAPAuth;
    d.chap_session = s.SessionCHAPAuth;
    if (auto st = CheckPathParts(d); !st.ok()) return st;
    auto m = std::make_unique<ISCSIVolume>(this, std::move(d));
    // The disk has been moved away by now; `src` and `s` are still valid, as they refer to the
    // spec's source.
    m->read_only = src->read_only;
    m->fs_type = s.FSType;
    m->mount_options = util::MountOptionFromSpec(spec);
    return std::unique_ptr<Mounter>(std::move(m));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    ISCSIDisk d;
    d.volName = volume_name;
    d.podUID = pod_uid;
    return std::unique_ptr<Unmounter>(std::make_unique<ISCSIVolume>(this, std::move(d)));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany"}; }

  VolumeHost* host() const { return host_; }
  // Built for each use from the options and the host. The pointers are borrowed, and the mounter
  // may be null, which SetUpAt and TearDownAt check first.
  NodeContext Context() const {
    return NodeContext{opts_.exe.get(), host_->GetMounter(), host_->GetPluginDir(kPluginName), opts_.root,
                       opts_.device_poll};
  }

 private:
  PluginOptions opts_;
  VolumeHost* host_ = nullptr;
};

// The plug-in's name contains a slash, so it is escaped to stay a single directory name.
std::string ISCSIVolume::GetPath() const {
  return plugin_->host()->GetPodVolumeDir(disk_.podUID, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                          disk_.volName);
}

base::Status ISCSIVolume::SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) {
  NodeContext ctx = plugin_->Context();
  if (!ctx.mounter) return base::FailedPrecondition("iscsi volumes need the host's mounter");
  // Read-only is put on the pod's bind mount and AttachDisk is not told of it, so a later pod can
  // still write through the same device mount.
  std::vector<std::string> bind{"bind"};
  if (read_only) bind.push_back("ro");
  // The callback captures locals by reference, which holds because DiskSetUp runs it before this
  // method returns.
  util::blockdev::DiskMount dm{"iscsi", MakeGlobalPDName(ctx, disk_),
                               util::JoinMountOptions(mount_options, bind), read_only,
                               [&] { return AttachDisk(ctx, disk_, fs_type); }};
  auto st = util::blockdev::DiskSetUp(*ctx.mounter, *this, dm, dir, fs_group);
  if (!st.ok()) base::LogError("iscsi: failed to setup");
  return st;
}

base::Status ISCSIVolume::TearDownAt(const std::string& dir) {
  NodeContext ctx = plugin_->Context();
  if (!ctx.mounter) return base::FailedPrecondition("iscsi volumes need the host's mounter");
  // The shared code passes the node-wide directory to the callback, and DetachDisk works from that
  // path alone.
  return util::blockdev::DiskTearDownAt(
      *ctx.mounter, dir, [&](const std::string& global) { return DetachDisk(ctx, global); },
      "IsLikelyNotMountPoint");
}

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options) {
  return std::make_shared<Plugin>(std::move(options));
}

}  // namespace unicorv::pkg::volume::iscsi
