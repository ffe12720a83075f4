/*
 * Mounts Ceph RBD images for pods, creates an image for a claim and deletes it for a volume. One
 * plugin object makes the mounters, provisioners and deleters, which hold a plain pointer back to
 * it. For mounts, the common block-device code does the work and calls back here to attach or
 * detach the image at its global directory. Pod mounts use the secret named in the volume, from
 * the pod's namespace; creation and deletion use the administrator secret named in the storage
 * class parameters. Init has to run first, because it stores the host.
 */
#include "pkg/volume/rbd/rbd.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/util/node/node.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/rbd/rbd_util.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::rbd {

namespace {

// Takes the source from an inline or a persistent volume, together with the read-only flag that
// NewMounter passes on.
base::Result<util::blockdev::SourceOf<v1::RBDVolumeSource>> GetVolumeSource(const Spec& spec) {
  return util::blockdev::GetVolumeSource(spec, &v1::VolumeSource::RBD, &v1::PersistentVolumeSource::RBD,
                                         "Spec does not reference a RBD volume type");
}

std::map<std::string, std::string> SecretText(const v1::Secret& s) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : s.Data) m[k] = v.data;
  return m;
}

// Pool and image name the global mount directory.
base::Status CheckPathParts(const std::string& pool, const std::string& image) {
  return util::blockdev::CheckPathParts("rbd", "name", {pool, image});
}

class Plugin;

// Serves as mounter and unmounter. One made by NewUnmounter has only volName and podUID filled in,
// so GetPath and the tear-down methods must not rely on other fields of v_.
class RBDMounter final : public Mounter, public Unmounter {
 public:
  RBDMounter(Plugin* plugin, RBDVolume v) : plugin_(plugin), v_(std::move(v)) {}
  std::string GetPath() const override;
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {v_.ReadOnly, !v_.ReadOnly, true}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override;
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override;

 private:
  // Not owned: the plugin has to outlive the mounters it makes.
  Plugin* plugin_;
  RBDVolume v_;
};

class Plugin final : public PersistentVolumePlugin, public DeletableVolumePlugin, public ProvisionableVolumePlugin {
 public:
  explicit Plugin(PluginOptions o) : opts_(std::move(o)) {
    // Without a runner from the caller a default one is made, so exe() has an object to return.
    if (!opts_.exe) opts_.exe = pkg::util::exec::New();
  }
  bool CanSupport(const Spec& spec) const override {
    if (spec.Volume && !spec.Volume->VolumeSource.RBD) return false;
    if (spec.PersistentVolume && !spec.PersistentVolume->Spec.PersistentVolumeSource.RBD) return false;
    return true;
  }
  // Only the name is known here. The source is present but empty, so GetVolumeName on the result
  // gives "[]:".
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.RBD.emplace();
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Monitors a:1 and b:1 with image img give "[a:1 b:1]:img".
    return fmt::format("[{}]:{}", fmt::join(src->source->CephMonitors, " "), src->source->RBDImage);
  }
  base::Status Init(VolumeHost* host) override {
    // Borrowed, and null until now; the path, secret and context methods dereference it unchecked.
    host_ = host;
    return base::OkStatus();
  }
  // Checks what ends up in a path before building the mounter: pod UID and volume name for the
  // pod's directory, pool and image for the global one. The secret is read here too, so a missing
  // one fails before anything is attached.
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    if (!pod) return base::InvalidArgument("rbd volume mounter needs a pod");
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    const auto& s = *src->source;
    if (auto st = CheckPathParts(s.RBDPool, s.RBDImage); !st.ok()) return st;
    RBDVolume v;
    if (s.SecretRef) {
      const std::string& ns = pod->ObjectMeta.Namespace;
      auto key = PodSecret(ns, s.SecretRef->Name);
      if (!key.ok()) {
        base::LogError("Couldn't get secret from {}/{}", ns, s.SecretRef->Name);
        return key.status();
      }
      v.Secret = *key;
      v.SecretNamespace = ns;
      v.SecretName = s.SecretRef->Name;
    }
    v.podUID = pod->ObjectMeta.UID;
    v.volName = spec.Name();
    v.Image = s.RBDImage;
    v.Pool = s.RBDPool;
    v.ReadOnly = src->read_only;
    v.Mon = s.CephMonitors;
    v.Id = s.RadosUser;
    v.Keyring = s.Keyring;
    v.fsType = s.FSType;
    v.mountOptions = util::MountOptionFromSpec(spec);
    return std::unique_ptr<Mounter>(std::make_unique<RBDMounter>(this, std::move(v)));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    RBDVolume v;
    v.volName = volume_name;
    v.podUID = pod_uid;
    return std::unique_ptr<Unmounter>(std::make_unique<RBDMounter>(this, std::move(v)));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  // Also the list that the provisioner checks claims against, and what a volume gets when its
  // claim names no modes.
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany"}; }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override;
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override;

  VolumeHost* host() const { return host_; }
  pkg::util::exec::Interface& exe() const { return *opts_.exe; }
  // Gathered anew for each call, with borrowed pointers. The mounter may be null, which SetUpAt
  // and TearDownAt check before they go on.
  NodeContext Context() const {
    return NodeContext{opts_.exe.get(), host_->GetMounter(), host_->GetPluginDir(kPluginName), opts_.root,
                       opts_.device_poll, pkg::util::node::GetHostname(""),
                       util::NodeOrAPISecrets(*host_)};
  }
  // Looks up a pod's secret and reduces it to the key. On failure the code of the lookup is kept,
  // so callers can still tell its kind, but the message names only namespace and secret.
  base::Result<std::string> PodSecret(const std::string& ns, const std::string& name) const {
    auto secret = util::NodeOrAPISecrets(*host_)(ns, name);
    if (!secret.ok()) {
      std::string msg = fmt::format("failed to get secret from [{}/{}]", base::strings::Quote(ns), base::strings::Quote(name));
      base::LogError("{}", msg);
      return base::Status(secret.status().code(), msg);
    }
    return ParseSecretMap(SecretText(*secret));
  }
  base::Result<std::string> PVSecret(const std::string& ns, const std::string& name) const {
    auto secret = util::GetSecretForPV(ns, name, kPluginName, host_->GetCorvClient());
    if (!secret.ok()) {
      std::string msg = fmt::format("failed to get secret from [{}/{}]", base::strings::Quote(ns), base::strings::Quote(name));
      base::LogError("{}", msg);
      return base::Status(secret.status().code(), msg);
    }
    return ParseSecretMap(*secret);
  }

 private:
  PluginOptions opts_;
  VolumeHost* host_ = nullptr;
};

std::string RBDMounter::GetPath() const {
  // Built from the pod UID and volume name alone, so an unmounter arrives at the same directory as
  // the mounter did.
  return plugin_->host()->GetPodVolumeDir(v_.podUID, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                          v_.volName);
}

base::Status RBDMounter::SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) {
  UNICORV_V(4)("rbd: attempting to SetUp and mount {}", dir);
  NodeContext ctx = plugin_->Context();
  if (!ctx.mounter) return base::FailedPrecondition("rbd volumes need the host's mounter");
  std::vector<std::string> bind{"bind"};
  if (v_.ReadOnly) bind.push_back("ro");
  // The callback refers to ctx and to this object without copying them, so dm must not be kept
  // beyond this call.
  util::blockdev::DiskMount dm{"rbd", MakeGlobalPDName(ctx, v_),
                               util::JoinMountOptions(v_.mountOptions, bind), v_.ReadOnly,
                               [&] { return AttachDisk(ctx, v_); }};
  auto st = util::blockdev::DiskSetUp(*ctx.mounter, *this, dm, dir, fs_group);
  if (!st.ok()) base::LogError("rbd: failed to setup mount {} {}", dir, st.message());
  return st;
}

base::Status RBDMounter::TearDownAt(const std::string& dir) {
  NodeContext ctx = plugin_->Context();
  if (!ctx.mounter) return base::FailedPrecondition("rbd volumes need the host's mounter");
  // Nothing about the image is known here; the callback is handed the global directory, and
  // DetachDisk works from that path.
  return util::blockdev::DiskTearDownAt(
      *ctx.mounter, dir, [&](const std::string& global) { return DetachDisk(ctx, global); }, "IsLikelyNotMountPoint",
      "failed to umount");
}

class RBDProvisioner final : public Provisioner {
 public:
  RBDProvisioner(Plugin* plugin, VolumeOptions options) : plugin_(plugin), options_(std::move(options)) {}
  // Every check that can refuse the claim comes before CreateImage, so a refusal leaves no image
  // behind. Once the image exists, no step below returns an error.
  base::Result<v1::PersistentVolume> Provision() override {
    if (!options_.PVC) return base::InvalidArgument("rbd: provisioning needs a claim");
    const auto& claim = *options_.PVC;
    UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(plugin_->GetAccessModes(), claim.Spec.AccessModes));
    if (claim.Spec.Selector) return base::InvalidArgument("claim Selector is not supported");
    RBDVolume p;
    std::string secret_name, secret_ns = "default", user_secret;
    // Names match in any case, so adminId and ADMINID are one option. An unknown name is an error,
    // so a misspelt option does not go unnoticed.
    for (const auto& [k, v] : options_.Parameters) {
      std::string key = base::strings::ToLower(k);
      if (key == "monitors") {
        // Splits at commas: "a:1,b:1" has one at 3, so a:1 is added and the search goes on from 4;
        // with none left, b:1 is the last piece.
        for (size_t from = 0;;) {
          auto comma = v.find(',', from);
          p.Mon.push_back(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
      } else if (key == "adminid") {
        p.adminId = v;
      } else if (key == "adminsecretname") {
        secret_name = v;
      } else if (key == "adminsecretnamespace") {
        secret_ns = v;
      } else if (key == "pool") {
        p.Pool = v;
      } else if (key == "userid") {
        p.Id = v;
      } else if (key == "usersecretname") {
        user_secret = v;
      } else {
        return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(k), kPluginName));
      }
    }
    if (secret_name.empty()) return base::InvalidArgument("missing Ceph admin secret name");
    auto key = plugin_->PVSecret(secret_ns, secret_name);
    if (!key.ok()) {
      return base::Status(key.status().code(), fmt::format("failed to get admin secret from [{}/{}]: {}", base::strings::Quote(secret_ns),
                                                           base::strings::Quote(secret_name), key.status().message()));
    }
    p.adminSecret = *key;
    if (p.Mon.empty()) return base::InvalidArgument("missing Ceph monitors");
    if (user_secret.empty()) return base::InvalidArgument("missing user secret name");
    if (p.adminId.empty()) p.adminId = "admin";
    if (p.Pool.empty()) p.Pool = "rbd";
    // Has to follow the default for adminId: with neither given, both become admin.
    if (p.Id.empty()) p.Id = p.adminId;
    // Only the pool comes from the parameters. The image name is generated next, so x merely fills
    // its place in the check.
    if (auto st = CheckPathParts(p.Pool, "x"); !st.ok()) return st;
    // A new UUID each time, so repeated calls make separate images.
    p.Image = fmt::format("corvane-dynamic-pvc-{}", machinery::util::uuid::NewUUID());
    int64_t bytes = 0;
    if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
      bytes = it->second.Value();
    }
    // Rounded up without overflow: the largest claim holds no room for the remainder.
    const int64_t mib = util::RoundUpToUnit(bytes, int64_t{1} << 20);
    if (auto st = CreateImage(plugin_->exe(), p, mib); !st.ok()) {
      base::LogError("rbd: create volume failed, err: {}", st.message());
      return st;
    }
    base::LogInfo("successfully created rbd image {}", base::strings::Quote(p.Image));
    v1::PersistentVolume pv;
    pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "rbd-dynamic-provisioner";
    v1::RBDVolumeSource src;
    src.CephMonitors = p.Mon;
    src.RBDImage = p.Image;
    src.RBDPool = p.Pool;
    src.RadosUser = p.Id;
    // The user's secret, not the administrator's. Only its name is kept, and NewMounter looks it
    // up in the pod's namespace, so it has to exist there.
    src.SecretRef = v1::LocalObjectReference{user_secret};
    pv.Spec.PersistentVolumeSource.RBD = std::move(src);
    pv.Spec.PersistentVolumeReclaimPolicy = options_.PersistentVolumeReclaimPolicy;
    pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? plugin_->GetAccessModes() : claim.Spec.AccessModes;
    // Reports the size of the image, not the size asked for: a claim of 1048577 bytes shows 2Mi.
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Mi", mib));
    return pv;
  }

 private:
  Plugin* plugin_;
  VolumeOptions options_;
};

// NewDeleter has already read the administrator key into v_, so Delete consults neither the class
// nor the secret.
class RBDDeleter final : public Deleter {
 public:
  RBDDeleter(Plugin* plugin, RBDVolume v) : plugin_(plugin), v_(std::move(v)) {}
  std::string GetPath() const override {
    // No pod takes part in a deletion, so the pod UID is empty.
    return plugin_->host()->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), v_.volName);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override { return DeleteImage(plugin_->exe(), v_); }

 private:
  Plugin* plugin_;
  RBDVolume v_;
};

base::Result<std::unique_ptr<Deleter>> Plugin::NewDeleter(const Spec& spec) {
  if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.RBD) {
    return base::InvalidArgument("spec.PersistentVolumeSource.Spec.RBD is nil");
  }
  // The volume records just the user's secret, so the administrator's is found through the storage
  // class. If the class cannot be read, no deleter is made.
  auto cls = util::GetClassForVolume(host_->GetCorvClient(), *spec.PersistentVolume);
  if (!cls.ok()) return cls.status();
  std::string admin_id, name, ns = "default";
  // Other options are passed over, not refused as in Provision: pool, image and monitors come from
  // the volume itself.
  for (const auto& [k, v] : cls->Parameters.value_or(std::map<std::string, std::string>{})) {
    std::string key = base::strings::ToLower(k);
    if (key == "adminid") admin_id = v;
    if (key == "adminsecretname") name = v;
    if (key == "adminsecretnamespace") ns = v;
  }
  auto key = PVSecret(ns, name);
  if (!key.ok()) {
    return base::Status(key.status().code(),
                        fmt::format("failed to get admin secret from [{}/{}]: {}", base::strings::Quote(ns), base::strings::Quote(name), key.status().message()));
  }
  const auto& src = *spec.PersistentVolume->Spec.PersistentVolumeSource.RBD;
  RBDVolume v;
  v.volName = spec.Name();
  v.Image = src.RBDImage;
  v.Pool = src.RBDPool;
  v.Mon = src.CephMonitors;
  v.adminId = admin_id;
  v.adminSecret = *key;
  return std::unique_ptr<Deleter>(std::make_unique<RBDDeleter>(this, std::move(v)));
}

// Copies the options and checks nothing yet; a bad claim or parameter shows up in Provision.
base::Result<std::unique_ptr<Provisioner>> Plugin::NewProvisioner(const VolumeOptions& options) {
  return std::unique_ptr<Provisioner>(std::make_unique<RBDProvisioner>(this, options));
}

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options) {
  // Each call makes a separate plugin, which needs its own Init.
  return std::make_shared<Plugin>(std::move(options));
}

}  // namespace unicorv::pkg::volume::rbd
