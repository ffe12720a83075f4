/*
 * Serves ScaleIO volumes to pods: the plugin checks a spec and hands out a record for one mount,
 * unmount, deletion or provisioning, and the record works through a SioMgr made when first needed.
 * A mount builds that manager from the pod's saved configuration file or, when there is none, from
 * the volume source, which it then saves. An unmount is given only a pod UID and a spec name, so
 * it depends on that file. Provisioning starts from the class parameters and deletion from the
 * spec, without the file. Mounts and unmounts hold a lock keyed by the spec name, which Init must
 * have created.
 */
#include "pkg/volume/scaleio/scaleio.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/util/keymutex/keymutex.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/scaleio/manager.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::scaleio {

namespace {

namespace fs = std::filesystem;

// An inline pod volume wins over a persistent volume when a spec carries both. The source is
// returned by value, so a record keeps its own copy. CanSupport takes the success of this lookup
// as its whole answer, so a spec refused here is refused by the plugin.
base::Result<v1::ScaleIOVolumeSource> GetVolumeSourceFromSpec(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.ScaleIO) return *spec.Volume->VolumeSource.ScaleIO;
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.ScaleIO) {
    return *spec.PersistentVolume->Spec.PersistentVolumeSource.ScaleIO;
  }
  return base::InvalidArgument("ScaleIO not defined in spec");
}

// prefix, "-" and the first `size` characters (at most 32) of a new UUID
// without its dashes.
std::string GenerateName(const std::string& prefix, size_t size) {
  std::string uuid = machinery::util::uuid::NewUUID();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  // substr stops at the end of the text, so a size above 32 yields the 32 hex digits and no error.
  // Prefix "cvzvol" with size 11 gives 6 + 1 + 11 = 18 characters.
  return prefix + "-" + uuid.substr(0, size);
}

// Declared ahead because the record holds a Plugin pointer while Plugin's own methods construct
// records. Record methods that call into the plugin are defined below the Plugin class for the
// same reason.
class Plugin;

// Mounter, unmounter, provisioner and deleter in one record.
class SioVolumeRecord final : public Mounter, public Unmounter, public Deleter, public Provisioner {
 public:
  // The plugin is borrowed, not owned: it must outlive the records it hands out.
  explicit SioVolumeRecord(Plugin* plugin) : plugin_(plugin) {}

  // Which fields are filled depends on the factory method. A mounter gets them from the pod and
  // the spec; an unmounter has podUID and volSpecName until ResetSioMgr restores ns and volName
  // from the file; a deleter has no podUID; a provisioner has options, configData, ns and
  // volSpecName. Code shared between these roles must not count on the rest.
  std::shared_ptr<const v1::Pod> pod;
  std::string podUID;
  std::optional<Spec> spec;
  std::optional<v1::ScaleIOVolumeSource> source;
  std::string ns, volSpecName, volName, fsType;
  bool readOnly = false;
  VolumeOptions options;
  ConfigMap* configData = nullptr;  // the provisioner's: its copy of the class parameters

  std::string GetPath() const override;
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {readOnly, !readOnly, true}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override;
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override;
  base::Status Delete() override;
  base::Result<v1::PersistentVolume> Provision() override;

 private:
  std::string ConfigPath() const;
  // Four routes to mgr_, all ending in MakeMgr: the file or else the source, the file alone, the
  // class parameters, and the source alone. Each returns at once when mgr_ is set, so a record
  // keeps one manager, with the credentials it was made with, for its lifetime.
  base::Status SetSioMgr();
  base::Status ResetSioMgr();
  base::Status SetSioMgrFromConfig();
  base::Status SetSioMgrFromSpec();
  base::Status MakeMgr(ConfigMap m, const char* failure);

  Plugin* plugin_;
  std::unique_ptr<SioMgr> mgr_;
};

// Holds what the records share: the options, the host and the keyed lock. host_ and mu_ stay null
// until Init has run, so no record may mount or unmount before that.
class Plugin final : public PersistentVolumePlugin, public DeletableVolumePlugin, public ProvisionableVolumePlugin {
 public:
  explicit Plugin(PluginOptions o) : opts_(std::move(o)) {
    if (!opts_.exe) opts_.exe = pkg::util::exec::New();
  }
  bool CanSupport(const Spec& spec) const override { return GetVolumeSourceFromSpec(spec).ok(); }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    // The source is emplaced but left blank, which is enough for GetVolumeSourceFromSpec to accept
    // the rebuilt spec. Gateway and volume name cannot be told from the arguments, and an unmount
    // takes them from the pod's configuration file instead.
    v.VolumeSource.ScaleIO.emplace();
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSourceFromSpec(spec);
    if (!src.ok()) return src.status();
    return src->VolumeName;
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    mu_ = pkg::util::keymutex::NewKeyMutex();
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSourceFromSpec(spec);
    if (!src.ok()) {
      base::LogError("scaleio: failed to extract ScaleIOVolumeSource from spec: {}", src.status().message());
      return src.status();
    }
    if (!pod) return base::InvalidArgument("scaleio volume mounter needs a pod");
    // Both names become parts of the paths that GetPath and ConfigPath build, so they are checked
    // before a record exists that could use them.
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    auto r = std::make_unique<SioVolumeRecord>(this);
    r->pod = pod;
    r->podUID = pod->ObjectMeta.UID;
    r->spec = spec;
    r->source = *src;
    r->ns = pod->ObjectMeta.Namespace;
    r->volSpecName = spec.Name();
    r->volName = src->VolumeName;
    r->readOnly = src->ReadOnly;
    r->fsType = src->FSType;
    return std::unique_ptr<Mounter>(std::move(r));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& spec_name,
                                                        const std::string& pod_uid) override {
    UNICORV_V(4)("scaleio: Unmounter for {}", spec_name);
    if (auto st = util::ValidatePodVolumeNames(pod_uid, spec_name); !st.ok()) return st;
    // There is no pod object or spec at this point, so source stays unset. SetSioMgr could not
    // make a configuration from such a record, which is why the teardown goes through ResetSioMgr.
    auto r = std::make_unique<SioVolumeRecord>(this);
    r->podUID = pod_uid;
    r->volSpecName = spec_name;
    return std::unique_ptr<Unmounter>(std::move(r));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany"}; }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    auto src = GetVolumeSourceFromSpec(spec);
    if (!src.ok()) {
      base::LogError("scaleio: deleter failed to extract source from spec: {}", src.status().message());
      return src.status();
    }
    auto r = std::make_unique<SioVolumeRecord>(this);
    r->spec = spec;
    r->source = *src;
    // A deletion has no pod to take a namespace from, so the claim's is the one MakeMgr hands to
    // AttachSecret. Without a claim reference ns stays empty.
    if (spec.PersistentVolume && spec.PersistentVolume->Spec.ClaimRef) {
      r->ns = spec.PersistentVolume->Spec.ClaimRef->Namespace;
    }
    r->volSpecName = spec.Name();
    r->volName = src->VolumeName;
    r->readOnly = src->ReadOnly;
    return std::unique_ptr<Deleter>(std::move(r));
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    UNICORV_V(4)("scaleio: creating Provisioner");
    if (options.Parameters.empty()) {
      base::LogError("scaleio: provisioner missing parameters, unable to continue");
      return base::InvalidArgument("option parameters missing");
    }
    auto r = std::make_unique<SioVolumeRecord>(this);
    r->options = options;
    // Points into the record's own copy, so the copy has to be made first. The record lives on the
    // heap and only the unique_ptr to it moves, so the pointer stays valid after the return.
    r->configData = &r->options.Parameters;
    r->ns = options.PVC ? options.PVC->ObjectMeta.Namespace : "";
    r->volSpecName = options.PVName;
    return std::unique_ptr<Provisioner>(std::move(r));
  }

  VolumeHost* host() const { return host_; }
  const PluginOptions& options() const { return opts_; }
  pkg::util::keymutex::KeyMutex& mu() { return *mu_; }
  // SioNode is filled by position, so the order here must follow its members. Members not listed,
  // such as the time-out of a single call, keep the defaults SioNode gives them.
  SioMgr::ClientFactory Factory() const {
    return GatewayClientFactory(SioNode{opts_.exe, opts_.root, opts_.ca_file, opts_.device_poll, opts_.attach_timeout});
  }

 private:
  PluginOptions opts_;
  VolumeHost* host_ = nullptr;
  std::unique_ptr<pkg::util::keymutex::KeyMutex> mu_;
};

using pkg::util::keymutex::KeyLock;

std::string SioVolumeRecord::GetPath() const {
  // The plugin name contains a slash, so it is escaped to remain one directory level. ConfigPath
  // passes the name unescaped, and its file therefore lies one level deeper, under the plugin's
  // two-part name.
  return plugin_->host()->GetPodVolumeDir(podUID, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                          volSpecName);
}

std::string SioVolumeRecord::ConfigPath() const {
  return (fs::path(plugin_->host()->GetPodPluginDir(podUID, kPluginName)) / "sioconf.dat").string();
}

// Takes the map by value so that the secret's credentials, merged in here, reach neither the
// provisioner's parameters nor a map already saved to disk. mgr_ is assigned only on success, so a
// failed call can be repeated on the same record.
base::Status SioVolumeRecord::MakeMgr(ConfigMap m, const char* failure) {
  if (auto st = AttachSecret(plugin_->host(), ns, &m); !st.ok()) {
    base::LogError("scaleio: failed to load secret: {}", st.message());
    return st;
  }
  auto mgr = SioMgr::New(&m, plugin_->Factory());
  if (!mgr.ok()) {
    base::LogError("scaleio: {}: {}", failure, mgr.status().message());
    return mgr.status();
  }
  mgr_ = std::move(*mgr);
  return base::OkStatus();
}

base::Status SioVolumeRecord::SetSioMgr() {
  UNICORV_V(4)("scaleio: setting up sio mgr for spec  {}", volSpecName);
  const std::string path = ConfigPath();
  if (mgr_) return base::OkStatus();
  // Three outcomes: a readable file is used and the source is ignored; a missing file means a
  // first mount and is built from the source; any other failure ends the mount, so a damaged file
  // is neither replaced nor bypassed.
  auto loaded = LoadConfig(path);
  ConfigMap m;
  if (loaded.ok()) {
    m = std::move(*loaded);
  } else if (loaded.status().code() == base::Code::kNotFound) {
    UNICORV_V(4)("scaleio: previous config file not found, creating new one");
    if (!source) return base::FailedPrecondition("scaleio: no volume source to make a configuration from");
    MapVolumeSource(&m, *source);
    if (auto st = ValidateConfigs(m); !st.ok()) {
      base::LogError("scaleio: config setup failed: {}", st.message());
      return st;
    }
    // ResetSioMgr reads these two back at unmount, when neither the pod nor the spec is at hand.
    // The volume's name is already in the map from the source.
    m["namespace"] = ns;
    m["volSpecName"] = volSpecName;
    // Saved before MakeMgr adds the credentials, which keeps them off the disk, and before
    // anything is mapped, so an unmount after a set-up that failed later still finds its
    // configuration.
    if (auto st = SaveConfig(path, m); !st.ok()) {
      base::LogError("scaleio: failed to save config data: {}", st.message());
      return st;
    }
  } else {
    base::LogError("scaleio: failed to load config {} : {}", path, loaded.status().message());
    return loaded.status();
  }
  return MakeMgr(std::move(m), "failed to reset sio manager");
}

base::Status SioVolumeRecord::ResetSioMgr() {
  const std::string path = ConfigPath();
  if (mgr_) return base::OkStatus();
  auto m = LoadConfig(path);
  if (!m.ok()) {
    base::LogError("scaleio: failed to load config data: {}", m.status().message());
    return m.status();
  }
  // Copied out before the map is moved away below, and ns has to be set by then because MakeMgr
  // looks up the secret with it. A key the file lacks reads as an empty text.
  ns = (*m)["namespace"];
  volName = (*m)["volumeName"];
  volSpecName = (*m)["volSpecName"];
  return MakeMgr(std::move(*m), "failed to reset scaleio mgr");
}

base::Status SioVolumeRecord::SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) {
  // Keeps mounts and unmounts of one spec name apart while other names go on in parallel. Without
  // it a teardown could find the device closed and unmap the volume between another pod's attach
  // and its mount.
  KeyLock lock(plugin_->mu(), volSpecName);
  UNICORV_V(4)("scaleio: setting up volume for PV.spec {}", volSpecName);
  if (auto st = util::blockdev::CheckPathParts("scaleio", "volume", {volName}); !st.ok()) return st;
  if (auto st = SetSioMgr(); !st.ok()) {
    base::LogError("scaleio: setup failed to create scalio manager: {}", st.message());
    return st;
  }
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("scaleio volumes need the host's mounter");
  auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
  // A directory that does not exist is the usual first mount and goes on. Other errors stop here,
  // before the volume is mapped. The manager is made earlier, so even a repeated call on a
  // finished mount fails when the configuration file cannot be read.
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
    base::LogError("scaleio: IsLikelyNotMountPoint test failed for dir {}", dir);
    return not_mnt.status();
  }
  if (not_mnt.ok() && !*not_mnt) {
    UNICORV_V(4)("scaleio: skipping setup, dir {} already a mount point", dir);
    return base::OkStatus();
  }
  // Only a persistent volume that lists ReadOnlyMany asks for several mappings; a volume given
  // inline in the pod gets false.
  bool multiple = spec && spec->PersistentVolume &&
                  util::AccessModesContains(spec->PersistentVolume->Spec.AccessModes, "ReadOnlyMany");
  UNICORV_V(4)("scaleio: multiple mapping enabled = {}", multiple);
  auto device = mgr_->AttachVolume(volName, multiple);
  if (!device.ok()) {
    base::LogError("scaleio: setup of volume {}:  {}", volSpecName, device.status().message());
    return device.status();
  }
  std::vector<std::string> options{readOnly ? "ro" : "rw"};
  UNICORV_V(4)("scaleio: mounting device  {} -> {}", *device, dir);
  // Made after the attach, so an attach that fails leaves no empty directory behind.
  if (auto st = volume::util::MakeDir0750(dir); !st.ok()) {
    base::LogError("scaleio: failed to create dir {}:  {}", base::strings::Quote(dir), st.message());
    return st;
  }
  UNICORV_V(4)("scaleio: setup created mount point directory {}", dir);
  // A local owner for the runner: safe gets a bare pointer and, being declared later, is destroyed
  // first.
  auto runner = plugin_->options().exe;
  pkg::util::mount::SafeFormatAndMount safe(mounter, runner.get());
  if (auto st = safe.FormatAndMount(*device, dir, fsType, options); !st.ok()) {
    base::LogError("scaleio: mount operation failed during setup: {}", st.message());
    // rmdir removes an empty directory only, so it cannot delete volume data should something
    // still be mounted here. A directory already gone is fine; another failure is returned in
    // place of the mount error, which has been logged by then.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      auto rm = base::ErrnoStatus(errno, "remove " + dir);
      base::LogError("scaleio: failed to remove dir {} during a failed mount at setup: {}", dir, rm.message());
      return rm;
    }
    return st;
  }
  if (!readOnly && fs_group) {
    UNICORV_V(4)("scaleio: applying  value FSGroup ownership");
    (void)util::SetVolumeOwnership(*this, fs_group);
  }
  UNICORV_V(4)("scaleio: successfully setup PV {}: volume {} mapped as {} mounted at {}", volSpecName, volName,
               *device, dir);
  return base::OkStatus();
}

base::Status SioVolumeRecord::TearDownAt(const std::string& dir) {
  KeyLock lock(plugin_->mu(), volSpecName);
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("scaleio volumes need the host's mounter");
  // Read before the unmount, because afterwards no mount entry names the device. Success with an
  // empty device means that nothing was mounted at dir.
  auto dev = mount::GetDeviceNameFromMount(*mounter, dir);
  if (!dev.ok()) {
    base::LogError("scaleio: failed to get reference count for volume: {}", dir);
    return dev.status();
  }
  UNICORV_V(4)("scaleio: attempting to unmount {}", dir);
  if (auto st = util::UnmountPath(dir, *mounter); !st.ok()) {
    base::LogError("scaleio: teardown failed while unmounting dir {}: {} ", dir, st.message());
    return st;
  }
  UNICORV_V(4)("scaleio: dir {} unmounted successfully", dir);
  // Asked after the unmount, since this pod's own mount would otherwise count as a holder of the
  // device.
  if (!dev->device.empty()) {
    auto opened = mounter->DeviceOpened(dev->device);
    if (!opened.ok()) {
      base::LogError("scaleio: teardown unable to get status for device {}: {}", dev->device, opened.status().message());
      return opened.status();
    }
    // Another pod of this node still has it: it stays mapped.
    if (*opened) return base::OkStatus();
  }
  UNICORV_V(4)("scaleio: teardown is attempting to detach/unmap volume for PV {}", volSpecName);
  // The directory is unmounted by now, so from here on every path returns success. A missing or
  // unreadable file leaves the volume mapped, and a failed detach is only logged.
  if (auto st = ResetSioMgr(); !st.ok()) {
    base::LogError("scaleio: teardown failed, unable to reset scalio mgr: {}", st.message());
    return base::OkStatus();
  }
  // Nothing was mounted here (a pod whose mount went or never came): the
  // volume's own device tells whether another pod of this node still has it.
  if (dev->device.empty()) {
    auto device = mgr_->DevicePath(volName);
    if (device.ok() && !device->empty()) {
      auto opened = mounter->DeviceOpened(*device);
      if (opened.ok() && *opened) {
        UNICORV_V(4)("scaleio: teardown leaves volume {} mapped: device {} is in use", volName, *device);
        return base::OkStatus();
      }
    }
  }
  if (auto st = mgr_->DetachVolume(volName); !st.ok()) {
    base::LogWarning("scaleio: warning: detaching failed for volume {}:  {}", volName, st.message());
  } else {
    UNICORV_V(4)("scaleio: teardown of volume {} detached successfully", volName);
  }
  return base::OkStatus();
}

base::Status SioVolumeRecord::SetSioMgrFromConfig() {
  UNICORV_V(4)("scaleio: setting scaleio mgr from available config");
  if (mgr_) return base::OkStatus();
  if (!configData) return base::FailedPrecondition("scaleio: no parameters to provision with");
  // Changes the record's parameters in place because Provision later fills the new volume's source
  // from the same map: an sslEnabled of "yes" has become "false" by then, and an absent fsType
  // "xfs".
  ApplyConfigDefaults(configData);
  if (auto st = ValidateConfigs(*configData); !st.ok()) {
    base::LogError("scaleio: config data setup failed: {}", st.message());
    return st;
  }
  (*configData)["namespace"] = ns;
  (*configData)["volSpecName"] = volSpecName;
  return MakeMgr(*configData, "failed while setting scaleio mgr from config");
}

base::Status SioVolumeRecord::SetSioMgrFromSpec() {
  UNICORV_V(4)("scaleio: setting sio manager from spec");
  if (mgr_) return base::OkStatus();
  if (!source) return base::FailedPrecondition("scaleio: no volume source to make a configuration from");
  ConfigMap m;
  MapVolumeSource(&m, *source);
  if (auto st = ValidateConfigs(m); !st.ok()) {
    base::LogError("scaleio: config setup failed: {}", st.message());
    return st;
  }
  m["namespace"] = ns;
  m["volSpecName"] = volSpecName;
  return MakeMgr(std::move(m), "failed to reset sio manager");
}

base::Result<v1::PersistentVolume> SioVolumeRecord::Provision() {
  // Takes the place of a missing claim so that the reference below is valid. It requests no
  // storage, so such a call ends at the size check.
  const v1::PersistentVolumeClaim empty;
  const auto& claim = options.PVC ? *options.PVC : empty;
  UNICORV_V(4)("scaleio: attempting to dynamically provision pvc {}", claim.ObjectMeta.Name);
  const std::vector<std::string> modes{"ReadWriteOnce", "ReadOnlyMany"};
  UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(modes, claim.Spec.AccessModes));
  const std::string name = GenerateName("cvzvol", 11);
  int64_t bytes = 0;
  if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
    bytes = it->second.Value();
  }
  if (bytes == 0) return base::InvalidArgument("invalid volume size of 0 specified");
  constexpr int64_t kMin = int64_t{8} << 30;
  // 8 GiB is the floor: a request of 1 byte gives 8. From 8 GiB on, sizes round up to whole GiB,
  // so 8589934593 bytes, one more than 8 GiB, gives 9.
  int64_t gib = 8;
  if (bytes < kMin) {
    UNICORV_V(4)("scaleio: capacity less than 8Gi found, adjusted to {}Gi", gib);
  } else {
    gib = util::RoundUpToGiB(bytes);  // without overflow for the largest claim
  }
  if (auto st = SetSioMgrFromConfig(); !st.ok()) {
    base::LogError("scaleio: provision failed while setting up sio mgr: {}", st.message());
    return st;
  }
  auto vol = mgr_->CreateVolume(name, gib);
  if (!vol.ok()) {
    base::LogError("scaleio: provision failed while creating volume: {}", vol.status().message());
    return vol.status();
  }
  auto& c = *configData;
  c["volumeName"] = name;
  auto ssl = ParseBool(c["sslEnabled"]);
  if (!ssl) base::LogWarning("scaleio: failed to parse parameter sslEnabled, setting to false");
  auto ro = ParseBool(c["readOnly"]);
  if (!ro) base::LogWarning("scaleio: failed to parse parameter readOnly, setting it to false");
  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = name;
  pv.ObjectMeta.Namespace = claim.ObjectMeta.Namespace;
  pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "scaleio-dynamic-provisioner";
  pv.Spec.PersistentVolumeReclaimPolicy = options.PersistentVolumeReclaimPolicy;
  pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? modes : claim.Spec.AccessModes;
  // States the size that was created, not the one requested: a claim for 1 GiB gets a volume with
  // a capacity of 8Gi.
  pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", gib));
  v1::ScaleIOVolumeSource src;
  src.Gateway = c["gateway"];
  src.SSLEnabled = ssl.value_or(false);
  src.SecretRef = v1::LocalObjectReference{c["secretRef"]};
  src.System = c["system"];
  src.ProtectionDomain = c["protectionDomain"];
  src.StoragePool = c["storagePool"];
  src.StorageMode = c["storageMode"];
  src.VolumeName = name;
  src.FSType = c["fsType"];
  src.ReadOnly = ro.value_or(false);
  pv.Spec.PersistentVolumeSource.ScaleIO = std::move(src);
  UNICORV_V(4)("scaleio: provisioner created pv {} and volume {} successfully", pv.ObjectMeta.Name, vol->name);
  return pv;
}

base::Status SioVolumeRecord::Delete() {
  UNICORV_V(4)("scaleio: deleting pvc {}", volSpecName);
  if (auto st = SetSioMgrFromSpec(); !st.ok()) {
    base::LogError("scaleio: delete failed while setting sio manager: {}", st.message());
    return st;
  }
  // The manager decides from the volume's mappings whether it may go. Its status is returned
  // unchanged so that the caller can still recognize "volume still attached" with
  // IsDeletedVolumeInUse.
  if (auto st = mgr_->DeleteVolume(volName); !st.ok()) {
    base::LogError("scaleio: failed to delete volume {}: {}", volName, st.message());
    return st;
  }
  UNICORV_V(4)("scaleio: successfully deleted PV {} with volume {}", volSpecName, volName);
  return base::OkStatus();
}

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options) {
  return std::make_shared<Plugin>(std::move(options));
}

}  // namespace unicorv::pkg::volume::scaleio
