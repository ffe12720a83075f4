/*
 * Serves StorageOS volumes to pods: it finds a volume's device, mounts it in one global directory
 * per node, and binds that directory into the pod's own. The Plugin's factory methods check their
 * input and fill a StorageOSVolume, which reaches the service through an APIClient made on first
 * use. SetUp attaches, mounts globally and then binds; TearDown removes the bind and, once nothing
 * else refers to the global mount, that mount, the service's record of it and the loop device.
 * Both hold a lock keyed by the global directory. Unmounting is given just a volume name and a pod
 * UID, so the pod directory's name carries the namespace and volume name.
 */
#include "pkg/volume/storageos/storageos.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/keymutex/keymutex.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/storageos/api.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::storageos {

namespace fs = std::filesystem;

// Splits at every dot and goes by the number of parts: "prod.data" and "pv1.prod.data" both give
// namespace "prod" and volume "data". One part, or four and more, is an error, so a volume name
// with a dot cannot be read back from the three-part form. GetPath takes account of this.
base::Result<VolumeRef> GetVolumeFromRef(const std::string& ref) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    auto dot = ref.find('.', from);
    parts.push_back(ref.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (parts.size() == 2) return VolumeRef{parts[0], parts[1]};
  if (parts.size() == 3) return VolumeRef{parts[1], parts[2]};
  return base::InvalidArgument("ref not in format volNamespace.volName or pvName.volNamespace.volName");
}

// A file losetup knows no device for: one is made for it.
static constexpr base::ErrorKind kErrDeviceNotFound{base::Code::kNotFound, "device not found"};

// Takes the text before the first colon. Listing prints a line such as "/dev/loop0: []: (/file)"
// and creating prints just "/dev/loop0" with a line end; both give "/dev/loop0". With several
// lines the first device wins. Empty output is how losetup reports that a file has no device.
base::Result<std::string> ParseLosetupOutputForDevice(const std::string& output) {
  if (output.empty()) return base::Status(kErrDeviceNotFound);
  std::string dev(base::strings::TrimSpace(output.substr(0, output.find(':'))));
  if (dev.empty()) return base::Status(kErrDeviceNotFound);
  return dev;
}

base::Result<std::string> RunLosetup(pkg::util::exec::Interface& exe, std::vector<std::string> args) {
  auto r = exe.Command("losetup", std::move(args))->CombinedOutput();
  // The command's output is added to the message because losetup explains its failures there; the
  // exit status alone would not tell why.
  if (!r.err.ok()) return base::Status(r.err.status.code(), fmt::format("{} {}", r.err.status.message(), r.bytes));
  return r.bytes;
}

base::Result<std::string> GetLoopDevice(pkg::util::exec::Interface& exe, const std::string& file) {
  // The file may have gone since it was found: no device is made for it.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // This not-found error is a different one from kErrDeviceNotFound, and AttachFileDevice relies
    // on that: it creates a device only after the latter.
    if (errno == ENOENT) return base::NotFound("not available");
    const base::Status why = base::ErrnoStatus(errno, "stat " + file);
    return base::FailedPrecondition(fmt::format("not attachable: {}", why.message()));
  }
  // With "-j" losetup lists the devices backed by this file. No match is no failure of the
  // command, only empty output, which the parser turns into kErrDeviceNotFound.
  auto found = RunLosetup(exe, {"-j", file});
  if (!found.ok()) {
    UNICORV_V(2)("Failed device discover command for path {}: {}", file, found.status().message());
    return found.status();
  }
  return ParseLosetupOutputForDevice(*found);
}

// "-f" picks the first unused loop device and "--show" prints its name, which is the only way the
// caller learns which one was taken.
base::Result<std::string> MakeLoopDevice(pkg::util::exec::Interface& exe, const std::string& file) {
  auto made = RunLosetup(exe, {"-f", "--show", file});
  if (!made.ok()) {
    UNICORV_V(2)("Failed device create command for path {}: {}", file, made.status().message());
    return made.status();
  }
  return ParseLosetupOutputForDevice(*made);
}

base::Result<std::string> AttachFileDevice(pkg::util::exec::Interface& exe, const std::string& file) {
  // A file keeps the loop device it already has.
  auto found = GetLoopDevice(exe, file);
  // Returns both a device that was found and any error other than "no device". Creating one after
  // a failed lookup could give the file a second loop device.
  if (found.ok() || !base::Is(found.status(), kErrDeviceNotFound)) return found;
  UNICORV_V(4)("Creating device for path: {}", file);
  return MakeLoopDevice(exe, file);
}

base::Status RemoveLoopDevice(pkg::util::exec::Interface& exe, const std::string& device) {
  auto r = exe.Command("losetup", {"-d", device})->CombinedOutput();
  // A device that is already gone counts as removed, so a repeated tear-down succeeds.
  if (!r.err.ok() && r.bytes.find("No such device or address") == std::string::npos) return r.err.status;
  return base::OkStatus();
}

// stat follows symbolic links, so a link to a block device counts as a device node. Directories,
// sockets and pipes come out as unsupported, which AttachVolume refuses.
base::Result<PathType> PathDeviceType(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoStatus(errno, "stat " + path);
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return PathType::kDeviceNode;
  if (S_ISREG(st.st_mode)) return PathType::kRegularFile;
  return PathType::kUnsupported;
}

namespace {

// The escaped form serves as a directory name below the pod and plug-in directories. Set-up and
// tear-down must use the same value, or tear-down looks in another place.
const std::string kEscaped = pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName);

// What both kinds of spec have in common, so that NewMounter need not tell them apart.
struct VolumeInfo {
  std::string name, ns, fsType;
  bool readOnly = false;
};

// The StorageOS source of the spec's persistent volume.
base::Result<const v1::StorageOSPersistentVolumeSource*> GetPersistentVolumeSource(const Spec& spec) {
  if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.StorageOS) {
    return base::InvalidArgument("Spec does not reference a StorageOS persistent volume type");
  }
  return &*spec.PersistentVolume->Spec.PersistentVolumeSource.StorageOS;
}

// The StorageOS source of the spec's inline volume.
base::Result<const v1::StorageOSVolumeSource*> GetVolumeSource(const Spec& spec) {
  if (!spec.Volume || !spec.Volume->VolumeSource.StorageOS) {
    return base::InvalidArgument("Spec does not reference a StorageOS volume type");
  }
  return &*spec.Volume->VolumeSource.StorageOS;
}

// A persistent volume takes precedence when both are set. Its read-only flag comes from the spec,
// whereas an inline volume's comes from its own source.
base::Result<VolumeInfo> GetVolumeInfoFromSpec(const Spec& spec) {
  if (spec.PersistentVolume) {
    UNICORV_ASSIGN_OR_RETURN(const auto* s, GetPersistentVolumeSource(spec));
    return VolumeInfo{s->VolumeName, s->VolumeNamespace, s->FSType, spec.ReadOnly};
  }
  if (spec.Volume) {
    UNICORV_ASSIGN_OR_RETURN(const auto* s, GetVolumeSource(spec));
    return VolumeInfo{s->VolumeName, s->VolumeNamespace, s->FSType, s->ReadOnly};
  }
  return base::InvalidArgument("spec not Volume or PersistentVolume");
}

// Namespace and name become one path element with the spec name.
base::Status CheckNames(const std::string& ns, const std::string& name) {
  return util::blockdev::CheckPathParts("storageos", "name", {ns, name});
}

// Declared ahead because StorageOSVolume keeps a pointer to it, while Plugin's methods create
// StorageOSVolume objects.
class Plugin;

// Mounter, unmounter, provisioner and deleter in one record.
class StorageOSVolume final : public Mounter, public Unmounter, public Provisioner, public Deleter {
 public:
  // The plugin is borrowed and must outlive this object. The factory methods fill only the fields
  // their role needs, so a method must not count on the rest: an unmounter, for one, has no
  // apiCfg, fsType or readOnly set.
  explicit StorageOSVolume(Plugin* plugin) : plugin_(plugin) {}
  std::string podUID, podNamespace, pvName, volName, volNamespace;
  bool readOnly = false;
  std::string description, pool, fsType;
  // Whole GiB, not bytes; Provision computes it and CreateVolume sends it as the volume's size.
  int64_t sizeGB = 0;
  std::map<std::string, std::string> labels;
  // Empty means that no secret was named, and NewAPI then uses the plug-in's settings. It must be
  // set before the first NewAPI call, because the client made there is kept.
  std::optional<APIConfig> apiCfg;
  VolumeOptions options;
  std::string adminSecretNamespace, adminSecretName;

  std::string GetPath() const override;
  base::Result<Metrics> GetMetrics() override { return MetricsStatFS(GetPath()).GetMetrics(); }
  Attributes GetAttributes() const override { return {readOnly, !readOnly, true}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override;
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override;
  base::Status TearDown() override;
  base::Status TearDownAt(const std::string& dir) override;
  base::Result<v1::PersistentVolume> Provision() override;
  base::Status Delete() override;

 private:
  std::string GlobalDir() const;
  base::Status NewAPI();
  base::Result<std::string> AttachVolume();
  base::Status MountVolume(const std::string& device, const std::string& dir);
  base::Status UnmountVolume();
  base::Status DetachVolume(const std::string& device);
  base::Result<APIVolume> CreateVolume();
  base::Status DeleteVolume();

  Plugin* plugin_;
  std::unique_ptr<APIClient> api_;
};

class Plugin final : public PersistentVolumePlugin, public DeletableVolumePlugin, public ProvisionableVolumePlugin {
 public:
  // A caller may pass its own command runner; without one the real one is used, so later code can
  // dereference the pointer unchecked. The mutex set is shared by all volumes of this plug-in.
  explicit Plugin(PluginOptions o) : opts_(std::move(o)), mu_(pkg::util::keymutex::NewKeyMutex()) {
    if (!opts_.exe) opts_.exe = pkg::util::exec::New();
  }
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.StorageOS) ||
           (spec.Volume && spec.Volume->VolumeSource.StorageOS);
  }
  // Rebuilds a spec from a directory name alone: "pv1.prod.data" gives volume "data" in "prod",
  // while "pv1" gives volume "pv1" in "default". The result is always an inline volume without a
  // secret, whatever kind the first spec was.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.StorageOS.emplace();
    if (auto ref = GetVolumeFromRef(volume_name); ref.ok()) {
      v.VolumeSource.StorageOS->VolumeName = ref->name;
      v.VolumeSource.StorageOS->VolumeNamespace = ref->ns;
    } else {
      v.VolumeSource.StorageOS->VolumeName = volume_name;
      v.VolumeSource.StorageOS->VolumeNamespace = "default";
    }
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(const auto* s, GetVolumeSource(spec));
    return fmt::format("{}/{}", s->VolumeNamespace, s->VolumeName);
  }
  // The host is borrowed. Until this has run the pointer is null, and the factory methods that
  // look up secrets, classes or directories dereference it.
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  // Credentials are read here, while the pod is at hand; SetUp no longer sees it and works from
  // the copied fields. The pod UID, spec name, namespace and volume name are checked because they
  // become parts of directory paths.
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    if (!pod) return base::InvalidArgument("storageos volume mounter needs a pod");
    auto cfg = GetAPICfg(spec, *pod);
    if (!cfg.ok()) return cfg.status();
    auto info = GetVolumeInfoFromSpec(spec);
    if (!info.ok()) return info.status();
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    if (auto st = CheckNames(info->ns, info->name); !st.ok()) return st;
    auto r = std::make_unique<StorageOSVolume>(this);
    r->podUID = pod->ObjectMeta.UID;
    r->podNamespace = pod->ObjectMeta.Namespace;
    r->pvName = spec.Name();
    r->volName = info->name;
    r->volNamespace = info->ns;
    r->fsType = info->fsType;
    r->readOnly = info->readOnly;
    r->apiCfg = *cfg;
    return std::unique_ptr<Mounter>(std::move(r));
  }
  // No spec and no pod are given, so the namespace and volume name are recovered from the pod's
  // directory. No secret can be read either: apiCfg stays empty and the service is reached with
  // the plug-in's own settings.
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& pv_name, const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, pv_name); !st.ok()) return st;
    auto ref = GetVolumeInfo(pv_name, pod_uid);
    if (!ref.ok()) return ref.status();
    auto r = std::make_unique<StorageOSVolume>(this);
    r->podUID = pod_uid;
    r->pvName = pv_name;
    r->volName = ref->name;
    r->volNamespace = ref->ns;
    return std::unique_ptr<Unmounter>(std::move(r));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  // Provision checks a claim against these modes and also gives them to a volume whose claim names
  // none.
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany"}; }

  // The options are only stored; their parameters are read and checked in Provision.
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    auto r = std::make_unique<StorageOSVolume>(this);
    r->options = options;
    return std::unique_ptr<Provisioner>(std::move(r));
  }
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.StorageOS) {
      return base::InvalidArgument("spec.PersistentVolumeSource.StorageOS is nil");
    }
    // Deleting needs the administrator's credentials, and these are named by the volume's storage
    // class, so the class must still be readable.
    auto cls = util::GetClassForVolume(host_->GetCorvClient(), *spec.PersistentVolume);
    if (!cls.ok()) return cls.status();
    std::string ns, name;
    // Picks out the two secret parameters, in any case, and ignores the others. A class without
    // them leaves both names empty, and the lookup below is made with empty names.
    for (const auto& [k, v] : cls->Parameters.value_or(std::map<std::string, std::string>{})) {
      std::string key = base::strings::ToLower(k);
      if (key == "adminsecretname") name = v;
      if (key == "adminsecretnamespace") ns = v;
    }
    auto cfg = PVSecret(ns, name);
    if (!cfg.ok()) {
      return base::Status(cfg.status().code(),
                          fmt::format("failed to get admin secret from [{}/{}]: {}", base::strings::Quote(ns), base::strings::Quote(name), cfg.status().message()));
    }
    const auto& s = *spec.PersistentVolume->Spec.PersistentVolumeSource.StorageOS;
    auto r = std::make_unique<StorageOSVolume>(this);
    r->pvName = spec.Name();
    r->volName = s.VolumeName;
    r->volNamespace = s.VolumeNamespace;
    r->apiCfg = *cfg;
    return std::unique_ptr<Deleter>(std::move(r));
  }

  VolumeHost* host() const { return host_; }
  const PluginOptions& options() const { return opts_; }
  pkg::util::keymutex::KeyMutex& mu() { return *mu_; }

  // Used for mounting, provisioning and deleting. The lookup's error code is kept but its text is
  // replaced, so callers can still tell one kind of failure from another.
  base::Result<APIConfig> PVSecret(const std::string& ns, const std::string& name) const {
    auto secret = util::GetSecretForPV(ns, name, kPluginName, host_->GetCorvClient());
    if (!secret.ok()) {
      std::string msg = fmt::format("failed to get secret from [{}/{}]", base::strings::Quote(ns), base::strings::Quote(name));
      base::LogError("{}", msg);
      return base::Status(secret.status().code(), msg);
    }
    return ParseAPIConfig(*secret);
  }

 private:
  // An empty result means that the volume names no secret, and it leads to the plug-in's settings.
  // A secret that is named but cannot be read is an error instead; falling back would hide a wrong
  // reference and use other credentials than asked for.
  base::Result<std::optional<APIConfig>> GetAPICfg(const Spec& spec, const v1::Pod& pod) const {
    if (spec.PersistentVolume) {
      UNICORV_ASSIGN_OR_RETURN(const auto* s, GetPersistentVolumeSource(spec));
      if (!s->SecretRef) return std::optional<APIConfig>();
      UNICORV_ASSIGN_OR_RETURN(auto c, PVSecret(s->SecretRef->Namespace, s->SecretRef->Name));
      return std::optional<APIConfig>(c);
    }
    if (!spec.Volume) return base::InvalidArgument("spec not Volume or PersistentVolume");
    UNICORV_ASSIGN_OR_RETURN(const auto* s, GetVolumeSource(spec));
    if (!s->SecretRef) return std::optional<APIConfig>();
    UNICORV_ASSIGN_OR_RETURN(auto c, PodSecret(pod, s->SecretRef->Name));
    return std::optional<APIConfig>(c);
  }
  // The secret of that name in the pod's namespace, of any type, as the
  // node keeps it for its pods.
  base::Result<APIConfig> PodSecret(const v1::Pod& pod, const std::string& name) const {
    const std::string& ns = pod.ObjectMeta.Namespace;
    auto get = host_->GetSecretFunc();
    // The host may offer no secret function; this turns that case into an ordinary error for the
    // code below.
    auto secret = get ? get(ns, name) : base::Result<v1::Secret>(base::FailedPrecondition("no secrets"));
    if (!secret.ok()) {
      std::string msg = fmt::format("failed to get secret from [{}/{}]", base::strings::Quote(ns), base::strings::Quote(name));
      base::LogError("{}", msg);
      return base::Status(secret.status().code(), msg);
    }
    std::map<std::string, std::string> data;
    // Copied into a plain text map so that secrets of pods and of persistent volumes go through
    // the same parser. A secret without entries fails there as an empty configuration.
    for (const auto& [k, v] : secret->Data) data[k] = v.data;
    return ParseAPIConfig(data);
  }
  // Accepts a name that already holds the parts, else searches the pod's directories for the one
  // that GetPath named. For "pv1" a directory "pv1.prod.data" gives namespace "prod" and volume
  // "data".
  base::Result<VolumeRef> GetVolumeInfo(const std::string& pv_name, const std::string& pod_uid) const {
    if (auto ref = GetVolumeFromRef(pv_name); ref.ok()) return ref;
    const std::string dir = fs::path(host_->GetPodVolumeDir(pod_uid, kEscaped, pv_name)).parent_path().string();
    // A listing cut short fails as an unreadable one: the volume's
    // directory may lie past the failure.
    base::Result<std::vector<std::string>> names = base::ListDir(dir);
    if (!names.ok()) {
      return base::NotFound(fmt::format("Could not read mounts from pod volume dir: {}", names.status().message()));
    }
    std::error_code ec;
    for (const auto& name : *names) {
      // The dot in the prefix matters: without it "pv1" would also match "pv10.prod.data". An
      // entry whose type cannot be read is skipped, as is_directory returns false on error.
      if (!fs::is_directory(fs::path(dir) / name, ec) || !name.starts_with(pv_name + ".")) continue;
      if (auto ref = GetVolumeFromRef(name); ref.ok()) return ref;
    }
    return base::NotFound(fmt::format("Could not get info from unmounted pv {} at {}", base::strings::Quote(pv_name), base::strings::Quote(dir)));
  }

  PluginOptions opts_;
  VolumeHost* host_ = nullptr;
  std::unique_ptr<pkg::util::keymutex::KeyMutex> mu_;
};

using pkg::util::keymutex::KeyLock;

// Puts namespace and volume name into the directory name, for GetVolumeInfo to read back after a
// restart. A volume name with a dot would make four parts or more, which GetVolumeFromRef refuses,
// so then the plain pvName is used. Set-up and tear-down must hold the same field values here, or
// they get different directories.
std::string StorageOSVolume::GetPath() const {
  std::string name = pvName;
  if (!volNamespace.empty() && !volName.empty() && volName.find('.') == std::string::npos) {
    name = pvName + "." + volNamespace + "." + volName;
  }
  return plugin_->host()->GetPodVolumeDir(podUID, kEscaped, name);
}

// Holds no pod UID, so pods on this node that use the same persistent volume share one mount. It
// is also the lock's key, so namespace and names must be final before the first call.
std::string StorageOSVolume::GlobalDir() const {
  return (fs::path(plugin_->host()->GetPluginDir(kEscaped)) / "mounts" / (pvName + "." + volNamespace + "." + volName))
      .string();
}

base::Status StorageOSVolume::NewAPI() {
  // One client serves the whole life of the object; changing apiCfg after this point has no
  // effect.
  if (api_) return base::OkStatus();
  const auto& o = plugin_->options();
  APIConfig c = apiCfg.value_or(APIConfig{o.api_address, o.api_user, o.api_password, "1"});
  if (!apiCfg) { UNICORV_V(4)("Using default StorageOS API settings: addr {}, version: {}", o.api_address, "1"); }
  // The built-in user and password are the service's published defaults
  // (a volume without a secret names no credentials of its own), so they
  // may go to the default plain-HTTP address; a secret's never do.
  const bool defaults = !apiCfg && o.api_user == PluginOptions{}.api_user && o.api_password == PluginOptions{}.api_password;
  // With a secret the `defaults` flag is false, so its user and password need an https address or
  // a local socket; a plain-HTTP address makes this call fail.
  auto client = APIClient::New(c.apiAddr, c.apiUser, c.apiPass, o.ca_file, defaults);
  if (!client.ok()) return client.status();
  api_ = std::move(*client);
  return base::OkStatus();
}

// Returns the path of a block device, or of the loop device that stands for a regular file. SetUp
// calls it with the volume's lock held, which keeps two set-ups from each creating a loop device
// for one file.
base::Result<std::string> StorageOSVolume::AttachVolume() {
  if (auto st = NewAPI(); !st.ok()) return st;
  auto vol = api_->Volume(volNamespace, volName);
  if (!vol.ok()) {
    base::LogWarning("volume retrieve failed for volume {} with namespace {} ({})", base::strings::Quote(volName), base::strings::Quote(volNamespace),
                     vol.status().message());
    return vol.status();
  }
  if (vol->mounted) {
    // The service may still record a mount, for example from a set-up that was cut off. It is
    // cleared with an empty client name, and a failure is only logged, because the steps below do
    // not depend on it.
    if (auto st = api_->VolumeUnmount(vol->ns, vol->name, ""); !st.ok()) {
      base::LogWarning("Couldn't clear existing StorageOS mount reference: {}", st.message());
    }
  }
  // The ID comes from the service and is joined to a directory path next. A slash or ".." in it
  // could lead outside the volumes directory, and an empty one would name the directory itself.
  if (vol->id.empty() || vol->id.find('/') != std::string::npos || vol->id.find("..") != std::string::npos) {
    return base::DataLoss(fmt::format("storageos: volume {} has no usable ID", volName));
  }
  const std::string src =
      util::blockdev::HostPath(plugin_->options().root, "/var/lib/storageos/volumes/" + vol->id);
  auto type = PathDeviceType(src);
  // The service may know the volume before its path exists on this node; the error ends this
  // set-up.
  if (!type.ok()) {
    base::LogWarning("volume source path {} for volume {} not ready ({})", base::strings::Quote(src), base::strings::Quote(volName), type.status().message());
    return type.status();
  }
  switch (*type) {
    case PathType::kDeviceNode:
      return src;
    case PathType::kRegularFile:
      return AttachFileDevice(*plugin_->options().exe, src);
    case PathType::kUnsupported:
      break;
  }
  return base::FailedPrecondition("device not supported");
}

// Leaves an existing global mount alone, so a second pod reuses the first one's mount together
// with its options. If that was made read-only, SetUp notices it afterwards.
base::Status StorageOSVolume::MountVolume(const std::string& device, const std::string& dir) {
  mount::Interface* mounter = plugin_->host()->GetMounter();
  auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
  // Not found is the normal case on first use, as the directory is made below. Any other error
  // leaves the mount state unknown, and mounting anyway could stack a second mount on the first.
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
  bool mounted = not_mnt.ok() && !*not_mnt;
  if (auto st = volume::util::MakeDir0750(dir); !st.ok()) {
    base::LogError("mkdir failed on disk {} ({})", dir, st.message());
    return st;
  }
  if (!mounted) {
    std::vector<std::string> opts;
    if (readOnly) opts.push_back("ro");
    pkg::util::mount::SafeFormatAndMount safe(mounter, plugin_->options().exe.get());
    // A blank device gets a file system here. After a failure rmdir takes away the directory, but
    // only if it is empty, so no data can be lost with it.
    if (auto st = safe.FormatAndMount(device, dir, fsType, opts); !st.ok()) {
      ::rmdir(dir.c_str());
      return st;
    }
  }
  if (auto st = NewAPI(); !st.ok()) return st;
  // Reported even when the mount was there already. If this call fails the global mount stays, and
  // a later set-up finds it and comes straight to this point again.
  return api_->VolumeMount(volNamespace, volName, dir, fsType, plugin_->host()->GetHostName());
}

// Without a usable client the service's record stays and the result is still OK, so missing
// credentials do not hold up a tear-down.
base::Status StorageOSVolume::UnmountVolume() {
  if (auto st = NewAPI(); !st.ok()) {
    UNICORV_V(4)("Could not remove mount reference in the StorageOS API as no credentials available to the unmount operation");
    return base::OkStatus();
  }
  return api_->VolumeUnmount(volNamespace, volName, plugin_->host()->GetHostName());
}

base::Status StorageOSVolume::DetachVolume(const std::string& device) {
  struct stat st;
  // Only loop devices are detached, as the service's own device nodes were not created here. A
  // device that has vanished is already detached; other stat errors still go on to losetup.
  if (!device.starts_with("/dev/loop") || (::stat(device.c_str(), &st) != 0 && errno == ENOENT)) {
    return base::OkStatus();
  }
  return RemoveLoopDevice(*plugin_->options().exe, device);
}

base::Status StorageOSVolume::SetUp(std::optional<int64_t> fs_group) {
  // An inline volume may leave its namespace out. It has to be filled in before CheckNames,
  // GlobalDir and GetPath, which all use it; otherwise the lock and the directories would be
  // formed from an empty namespace.
  if (volNamespace.empty()) {
    UNICORV_V(2)("Setting StorageOS volume namespace to pod namespace: {}", podNamespace);
    volNamespace = podNamespace;
  }
  if (auto st = CheckNames(volNamespace, volName); !st.ok()) return st;
  if (!plugin_->host()->GetMounter()) return base::FailedPrecondition("storageos volumes need the host's mounter");
  // Set-ups and tear-downs of one volume on this node take turns: they
  // share its loop device and its global mount.
  KeyLock lock(plugin_->mu(), GlobalDir());
  // The device must be known before the global mount, and that mount must exist before SetUpAt can
  // bind it. A failure ends the set-up without undoing the earlier steps, which a later try finds
  // and reuses.
  auto device = AttachVolume();
  if (!device.ok()) {
    base::LogError("Failed to attach StorageOS volume {}: {}", volName, device.status().message());
    return device.status();
  }
  if (auto st = MountVolume(*device, GlobalDir()); !st.ok()) return st;
  UNICORV_V(4)("Successfully mounted StorageOS volume {} into global mount directory", volName);
  // A read-only pod first mounted the device "ro": a writable pod is refused
  // until that mount goes, never given a read-only view.
  if (!readOnly) {
    UNICORV_RETURN_IF_ERROR(
        util::CheckDeviceMountWritable(*plugin_->host()->GetMounter(), "storageos", GlobalDir()));
  }
  return SetUpAt(GetPath(), fs_group);
}

// Expects the global mount to be in place; SetUp sees to that before calling.
base::Status StorageOSVolume::SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) {
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("storageos volumes need the host's mounter");
  auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
  UNICORV_V(4)("StorageOS volume set up: {} {} {}", dir, not_mnt.ok() && !*not_mnt,
               not_mnt.ok() ? "<nil>" : std::string(not_mnt.status().message()));
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
    base::LogError("Cannot validate mount point: {} {}", dir, not_mnt.status().message());
    return not_mnt.status();
  }
  // Already bound by an earlier set-up: nothing is mounted twice, and ownership is not changed
  // again.
  if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
  if (auto st = volume::util::MakeDir0750(dir); !st.ok()) {
    base::LogError("mkdir failed on disk {} ({})", dir, st.message());
    return st;
  }
  // A bind mount shows the global directory at a second place. The read-only option belongs to
  // this pod's bind, so one pod can read a volume that another one writes.
  std::vector<std::string> opts{"bind"};
  if (readOnly) opts.push_back("ro");
  UNICORV_V(4)("Attempting to bind mount to pod volume at {}", dir);
  if (auto st = mounter->Mount(GlobalDir(), dir, "", opts); !st.ok()) {
    // A clean-up that stopped early has said why; only a removed
    // directory is reported as the failed mount.
    if (util::CleanUpFailedMount(*mounter, dir)) base::LogError("Mount of disk {} failed: {}", dir, st.message());
    return st;
  }
  // Ownership is left alone on a read-only mount, where changing it would be refused. Its result
  // does not decide whether the set-up succeeds.
  if (!readOnly) (void)util::SetVolumeOwnership(*this, fs_group);
  UNICORV_V(4)("StorageOS volume setup complete on {}", dir);
  return base::OkStatus();
}

// Serves for the pod's directory and the global one alike. An unmount that fails is logged and not
// returned; the only error is a missing mounter, so callers must not read OK as proof that the
// mount is gone.
base::Status StorageOSVolume::TearDownAt(const std::string& dir) {
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("storageos volumes need the host's mounter");
  if (auto st = util::UnmountPath(dir, *mounter); !st.ok()) {
    UNICORV_V(4)("Unmounted StorageOS volume {} failed with: {}", pvName, st.message());
  }
  return base::OkStatus();
}

base::Status StorageOSVolume::TearDown() {
  // Both names are needed to form the directories and the lock's key. The error makes the caller
  // try again rather than count the volume as torn down.
  if (volNamespace.empty() || volName.empty()) {
    base::LogWarning("volNamespace: {}, volName: {} not set, skipping TearDown", base::strings::Quote(volNamespace), base::strings::Quote(volName));
    return base::FailedPrecondition("pvName not specified for TearDown, waiting for next sync loop");
  }
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("storageos volumes need the host's mounter");
  const std::string global = GlobalDir();
  KeyLock lock(plugin_->mu(), global);
  (void)TearDownAt(GetPath());
  // Other pods of this node still bind the global mount: it stays, and so
  // do the API's mount record and the loop device.
  auto others = mount::GetMountRefs(*mounter, global);
  if (!others.ok()) return others.status();
  if (!others->empty()) return base::OkStatus();
  // Must be read before the global mount goes, since the mount table is what links the directory
  // to its device; afterwards the loop device could no longer be found.
  auto dev = mount::GetDeviceNameFromMount(*mounter, global);
  if (!dev.ok()) {
    base::LogError("Detach failed when getting device from global mount: {}", dev.status().message());
    return dev.status();
  }
  (void)TearDownAt(global);
  // Logged only: the global unmount has already been tried, and a reference left at the service is
  // cleared by AttachVolume next time.
  if (auto st = UnmountVolume(); !st.ok()) {
    UNICORV_V(4)("Mount reference for volume {} could not be removed from StorageOS: {}", pvName, st.message());
  }
  // Comes last, because a loop device is still in use while its file system is mounted. This
  // failure is returned, as the device would otherwise stay behind unnoticed.
  if (auto st = DetachVolume(dev->device); !st.ok()) {
    base::LogError("Detach device {} failed for volume {}: {}", dev->device, pvName, st.message());
    return st;
  }
  UNICORV_V(4)("Successfully unmounted StorageOS volume {} and detached devices", pvName);
  return base::OkStatus();
}

// Creates the volume at the service and describes it as a persistent volume. Parameters, claim and
// secret are all read before CreateVolume, so a mistake in them leaves nothing behind at the
// service.
base::Result<v1::PersistentVolume> StorageOSVolume::Provision() {
  const v1::PersistentVolumeClaim empty;
  // A missing claim is treated as an empty one, so the code below needs no null checks. It then
  // has no namespace, labels or requested size.
  const auto& claim = options.PVC ? *options.PVC : empty;
  const auto modes = plugin_->GetAccessModes();
  UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(modes, claim.Spec.AccessModes));
  for (const auto& [k, v] : options.Parameters) {
    std::string key = base::strings::ToLower(k);
    if (key == "pool") {
      pool = v;
    } else if (key == "description") {
      description = v;
    } else if (key == "fstype") {
      fsType = v;
    } else if (key == "volumenamespace") {
      volNamespace = v;
    } else if (key == "adminsecretname") {
      adminSecretName = v;
    } else if (key == "adminsecretnamespace") {
      adminSecretNamespace = v;
    } else {
      // An unknown parameter fails the whole call, so a misspelt one is noticed instead of being
      // dropped.
      return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(k), kPluginName));
    }
  }
  volName = options.PVName;
  // The storage class decides first; without its parameter the volume goes into the claim's
  // namespace.
  if (volNamespace.empty()) volNamespace = claim.ObjectMeta.Namespace;
  labels = claim.ObjectMeta.Labels;
  int64_t bytes = 0;
  if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
    bytes = it->second.Value();
  }
  // The service counts in GiB, so a claim is rounded up and never gets less than it asked for.
  sizeGB = util::RoundUpToGiB(bytes);
  UNICORV_ASSIGN_OR_RETURN(auto cfg, plugin_->PVSecret(adminSecretNamespace, adminSecretName));
  // Has to come before CreateVolume, whose NewAPI call would otherwise build its client from the
  // plug-in's settings.
  apiCfg = cfg;
  auto vol = CreateVolume();
  if (!vol.ok()) {
    base::LogError("failed to create volume: {}", vol.status().message());
    return vol.status();
  }
  // From here on the service's record counts, not the request: name, namespace, labels and size
  // are taken from its reply. Only a missing file system type is filled in.
  if (vol->fsType.empty()) vol->fsType = "ext4";
  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = vol->name;
  pv.ObjectMeta.Labels = vol->labels;
  pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "storageos-dynamic-provisioner";
  pv.Spec.PersistentVolumeReclaimPolicy = options.PersistentVolumeReclaimPolicy;
  pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? modes : claim.Spec.AccessModes;
  // The size is a number of GiB, so 5 becomes the quantity "5Gi".
  pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", vol->size));
  v1::StorageOSPersistentVolumeSource src;
  src.VolumeName = vol->name;
  src.VolumeNamespace = vol->ns;
  src.FSType = vol->fsType;
  // The volume carries a reference to the administrator's secret, which NewMounter follows later
  // to get its credentials.
  src.SecretRef = v1::ObjectReference{};
  src.SecretRef->Namespace = adminSecretNamespace;
  src.SecretRef->Name = adminSecretName;
  pv.Spec.PersistentVolumeSource.StorageOS = std::move(src);
  return pv;
}

// Copies the fields that Provision has prepared into a request. ID and mount state stay at their
// defaults, as VolumeCreate does not send them.
base::Result<APIVolume> StorageOSVolume::CreateVolume() {
  if (auto st = NewAPI(); !st.ok()) return st;
  APIVolume want;
  want.name = volName;
  want.description = description;
  want.size = sizeGB;
  want.pool = pool;
  want.fsType = fsType;
  want.ns = volNamespace;
  want.labels = labels;
  auto vol = api_->VolumeCreate(want);
  if (!vol.ok()) base::LogError("volume create failed for volume {} ({})", base::strings::Quote(volName), vol.status().message());
  return vol;
}

base::Status StorageOSVolume::Delete() { return DeleteVolume(); }

// A volume that is still in use comes back as the in-use error, which lets the caller tell it from
// a real failure. Nothing on the node is touched.
base::Status StorageOSVolume::DeleteVolume() {
  if (auto st = NewAPI(); !st.ok()) return st;
  return api_->VolumeDelete(volNamespace, volName);
}

}  // namespace

// A variable replaces a user or password only while the option still has its built-in value, so an
// explicit setting wins, and an empty variable counts as unset. Once either one differs from the
// built-in, NewAPI no longer treats the pair as published defaults, and a plain-HTTP address is
// refused. This has to happen before the plug-in is built, since it offers its options read-only.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options) {
  const PluginOptions published;
  const auto from_env = [](const char* name, const std::string& built_in, std::string* value) {
    const char* set = std::getenv(name);
    if (set != nullptr && *set != '\0' && *value == built_in) *value = set;
  };
  from_env("UNICORV_STORAGEOS_API_USER", published.api_user, &options.api_user);
  from_env("UNICORV_STORAGEOS_API_PASSWORD", published.api_password, &options.api_password);
  return std::make_shared<Plugin>(std::move(options));
}

}  // namespace unicorv::pkg::volume::storageos
