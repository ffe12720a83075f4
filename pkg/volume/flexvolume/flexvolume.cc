/*
 * Serves volumes through a driver executable found in a plug-in directory, turning volume
 * operations into DriverCalls and falling back to built-in behaviour where the driver answers "Not
 * supported". ProbeVolumePlugins lists the directories and NewFlexVolumePlugin asks the driver
 * whether it attaches. For such a driver a volume passes through Attach, WaitForAttach and
 * MountDevice, which fills a directory per volume; the pod's mounter then calls the driver or
 * binds that directory. Unmounting runs the other way. The mounters keep a bare pointer to the
 * plug-in, so it must outlive them, and Init must have set the host first.
 */
#include "pkg/volume/flexvolume/flexvolume.h"

#include "base/strings/quote.h"
#include "pkg/util/mount/safe_format_and_mount.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::flexvolume {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Hex of the SHA-256 of `data`, first 16 characters.
std::string ShortDigest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Eight bytes at two digits each give the 16 characters; the zero padding (0x0a becomes "0a")
  // keeps the length fixed.
  for (unsigned int i = 0; i < 8 && i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Not mounted (made when missing, 0750), mounted, or the check's error.
base::Result<bool> PrepareForMount(mount::Interface& mounter, const std::string& dir) {
  auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
  if (!not_mnt.ok()) {
    // Only a missing directory is put right here. Another failure is returned, so the driver is
    // not called on a path whose state is unknown.
    if (not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
    UNICORV_RETURN_IF_ERROR(volume::util::MakeDir0750(dir));
    return false;
  }
  return !*not_mnt;
}

base::Status RemoveIfExists(const std::string& dir) {
  auto exists = util::PathExists(dir);
  if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
  if (!*exists) return base::OkStatus();
  // rmdir removes only an empty directory, so files left behind by an incomplete unmount make this
  // fail and are not deleted.
  if (::rmdir(dir.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + dir);
  return base::OkStatus();
}

// Whether `dir` is likely not a mount point; a failed check is logged.
base::Result<bool> IsNotMounted(mount::Interface& mounter, const std::string& dir) {
  auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
  if (!not_mnt.ok()) base::LogError("Error checking mount point {}, error: {}", dir, not_mnt.status().message());
  return not_mnt;
}

// Null before Init has set a host; callers test for it and return NoMounter.
mount::Interface* HostMounter(VolumeHost* host) { return host ? host->GetMounter() : nullptr; }

base::Status NoMounter() { return base::FailedPrecondition("flex volumes need the host's mounter"); }

// Sets up one volume in one pod's directory. The driver's mount command is tried first, and the
// bind from the volume's device mount directory is used only when the driver does not support it.
class FlexMounter final : public Mounter {
 public:
  FlexMounter(FlexVolumePlugin* plugin, Spec spec, std::shared_ptr<const v1::Pod> pod, bool read_only)
      : plugin_(plugin), spec_(std::move(spec)), pod_(std::move(pod)), read_only_(read_only) {}

  std::string GetPath() const override {
    // The driver name can hold a slash, so it is escaped for use on disk. FlexUnmounter::GetPath
    // has to build the same path, or tear-down would look in another directory.
    return plugin_->host()->GetPodVolumeDir(pod_->ObjectMeta.UID,
                                            pkg::util::strings::EscapeQualifiedNameForDisk(plugin_->driver_name()),
                                            spec_.Name());
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override {
    UNICORV_V(5)("{}using default GetAttributes", plugin_->LogPrefix());
    return {read_only_, !read_only_, true};
  }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }

  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    mount::Interface* mounter = HostMounter(plugin_->host());
    if (!mounter) return NoMounter();
    auto mounted = PrepareForMount(*mounter, dir);
    if (!mounted.ok()) return mounted.status();
    // An existing mount is taken as done and the driver is not called again, so set-up can be
    // repeated for the same pod.
    if (*mounted) return base::OkStatus();

    OptionsForDriver extra{{kOptionPodName, pod_->ObjectMeta.Name},
                           {kOptionPodNamespace, pod_->ObjectMeta.Namespace},
                           {kOptionPodUID, pod_->ObjectMeta.UID},
                           {kOptionServiceAccountName, pod_->Spec.ServiceAccountName}};
    // Secrets are fetched before the driver starts, so a missing or mistyped one fails the set-up
    // without a mount to undo.
    if (auto st = AddSecretsToOptions(extra); !st.ok()) return st;
    if (pod_->Spec.SecurityContext && pod_->Spec.SecurityContext->FSGroup) {
      // The driver is told the group from the pod's security context; the fs_group argument serves
      // only the ownership change after the mount.
      extra[kOptionFSGroup] = std::to_string(*pod_->Spec.SecurityContext->FSGroup);
    }
    DriverCall call = plugin_->NewDriverCall(kMountCmd);
    // The driver reads its arguments by position: "mount", the directory, then the options object.
    call.Append(dir);
    call.AppendSpec(spec_, extra);
    auto res = call.Run();
    base::Status st = res.status();
    if (IsCmdNotSupportedErr(st)) st = DefaultSetUpAt(*mounter, dir);
    if (!st.ok()) return st;
    // A read-only volume is skipped, since ownership cannot be changed through it. The result is
    // dropped, so the mount stands whatever the ownership change returns.
    if (!read_only_) (void)util::SetVolumeOwnership(*this, fs_group);
    return base::OkStatus();
  }

 private:
  base::Status AddSecretsToOptions(OptionsForDriver& options) {
    auto src = GetVolumeSource(spec_);
    if (!src.ok() || !src->source->SecretRef) return base::OkStatus();
    const std::string& ns = pod_->ObjectMeta.Namespace;
    const std::string& name = src->source->SecretRef->Name;
    auto secret = util::NodeOrAPISecrets(*plugin_->host())(ns, name);
    // Without an API client the node's copy was the only place to look:
    // what is missing is the client, not the secret.
    if (!secret.ok() && !plugin_->host()->GetCorvClient()) return base::FailedPrecondition("Cannot get corv client");
    base::Status err = secret.status();
    // The secret's type must equal the driver's name, so a volume cannot hand this driver a secret
    // made for something else.
    if (err.ok() && secret->Type != plugin_->driver_name()) {
      err = base::InvalidArgument(fmt::format("Cannot get secret of type {}", plugin_->driver_name()));
    }
    if (!err.ok()) return base::Status(err.code(), fmt::format("Couldn't get secret {}/{} err: {}", ns, name, err.message()));
    for (const auto& [key, value] : secret->Data) {
      UNICORV_V(1)("found flex volume secret info: {}", key);
      // Secret data may be arbitrary bytes, so it travels as base64: "pw" under the key "password"
      // becomes "corvane.internal/secret/password" with "cHc=". The prefix is also what
      // WithoutSecrets looks for when it keeps these entries off argv.
      options[kOptionSecretPrefix + key] = machinery::reflect::Base64Encode(value.data);
    }
    return base::OkStatus();
  }

  base::Status DefaultSetUpAt(mount::Interface& mounter, const std::string& dir) {
    base::LogWarning("{}using default SetUpAt to {}", plugin_->LogPrefix(), dir);
    // This is the directory MountDevice was given for the volume. Both sides get it from
    // GetDeviceMountPath, so they agree without passing it along.
    auto src = plugin_->GetDeviceMountPath(spec_);
    if (!src.ok()) return src.status();
    std::vector<std::string> options{"bind"};
    // A read-only volume is bound read-only: the pod must not write through it.
    if (read_only_) options.push_back("ro");
    return DoMount(mounter, *src, dir, options);
  }

  // Mounts the device mount directory onto the pod's directory.
  static base::Status DoMount(mount::Interface& mounter, const std::string& source, const std::string& dir,
                              const std::vector<std::string>& options) {
    // For a bind mount the kernel ignores the file system type, so "auto" has no effect on what is
    // mounted.
    if (auto st = mounter.Mount(source, dir, "auto", options); !st.ok()) {
      base::LogError("Failed to mount the volume at {}, device: {}, error: {}", dir, source, st.message());
      return st;
    }
    return base::OkStatus();
  }

  FlexVolumePlugin* plugin_;
  Spec spec_;
  std::shared_ptr<const v1::Pod> pod_;
  bool read_only_;
};

// Works from the volume's name and the pod's UID alone, so a volume can be taken down when its
// spec is no longer at hand.
class FlexUnmounter final : public Unmounter {
 public:
  FlexUnmounter(FlexVolumePlugin* plugin, std::string vol_name, std::string pod_uid)
      : plugin_(plugin), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}

  std::string GetPath() const override {
    return plugin_->host()->GetPodVolumeDir(
        pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(plugin_->driver_name()), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status TearDown() override { return TearDownAt(GetPath()); }

  base::Status TearDownAt(const std::string& dir) override {
    auto exists = util::PathExists(dir);
    if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
    // A missing directory counts as already torn down, which lets a tear-down be repeated.
    if (!*exists) {
      base::LogWarning("Warning: Unmount skipped because path does not exist: {}", dir);
      return base::OkStatus();
    }
    DriverCall call = plugin_->NewDriverCall(kUnmountCmd);
    call.Append(dir);
    auto res = call.Run();
    base::Status st = res.status();
    if (IsCmdNotSupportedErr(st)) {
      base::LogWarning("{}using default TearDownAt for {}", plugin_->LogPrefix(), dir);
      mount::Interface* mounter = HostMounter(plugin_->host());
      st = mounter ? util::UnmountPath(dir, *mounter) : NoMounter();
    }
    if (!st.ok()) return st;
    // Reached only after a successful unmount, by the driver or by default; the driver may have
    // removed the directory itself, hence the check for existence.
    return RemoveIfExists(dir);
  }

 private:
  FlexVolumePlugin* plugin_;
  std::string vol_name_, pod_uid_;
};

}  // namespace

FlexVolumePlugin::FlexVolumePlugin(std::string driver_name, std::string exec_path,
                                   std::shared_ptr<exec::Interface> runner)
    : driver_name_(std::move(driver_name)), exec_path_(std::move(exec_path)) {
  if (!runner) runner = std::shared_ptr<exec::Interface>(exec::New());
  // GetExecutable reads exec_path_ and driver_name_, which the initialiser list has already set.
  // The runner is shared by the calls of this plug-in and holds their memory of unsupported
  // commands.
  runner_ = std::make_unique<DriverRunner>(GetExecutable(), std::move(runner));
}

std::string FlexVolumePlugin::GetExecutable() const {
  // The program is named after the part behind the last slash: driver "vendor/nfs" in "/plugins/d"
  // gives "/plugins/d/nfs". Without a slash rfind returns npos, adding 1 wraps to 0, and the whole
  // name is used.
  return (fs::path(exec_path_) / driver_name_.substr(driver_name_.rfind('/') + 1)).string();
}

bool FlexVolumePlugin::CanSupport(const Spec& spec) const {
  auto src = GetVolumeSource(spec);
  return src.ok() && src->source->Driver == driver_name_;
}

base::Result<Spec> FlexVolumePlugin::ConstructVolumeSpec(const std::string& volume_name, const std::string&) const {
  v1::Volume v;
  v.Name = volume_name;
  // Only the name and driver can be recovered; options, file system type and secret stay unset.
  // That is enough to match the plug-in and to unmount.
  v.VolumeSource.FlexVolume.emplace();
  v.VolumeSource.FlexVolume->Driver = driver_name_;
  return NewSpecFromVolume(v);
}

base::Status FlexVolumePlugin::Init(VolumeHost* host) {
  host_ = host;
  // Any answer but success fails Init, "Not supported" included, as there is no default for this
  // command.
  return NewDriverCall(kInitCmd).Run().status();
}

base::Result<bool> FlexVolumePlugin::IsAttachable() {
  auto st = NewDriverCall(kInitCmd).Run();
  if (!st.ok()) return st.status();
  auto it = st->Capabilities.find("attach");
  // A driver that does not mention "attach" counts as attachable. Only an explicit false, as in
  // {"status":"Success","capabilities":{"attach":false}}, turns it off.
  return it == st->Capabilities.end() || it->second;
}

base::Result<std::string> FlexVolumePlugin::DefaultVolumeName(const Spec& spec) const {
  if (spec.PersistentVolume) return spec.PersistentVolume->ObjectMeta.Name;
  if (!spec.Volume) return std::string();
  auto src = GetVolumeSource(spec);
  if (!src.ok()) return spec.Volume->Name;
  // The inline volume's name is only unique within its pod: the digest of
  // what it points at tells two pods' "data" volumes apart.
  std::string key = EncodeOptions({{"driver", src->source->Driver},
                                   {"fsType", src->source->FSType},
                                   {"options", EncodeOptions(src->source->Options)},
                                   {"readOnly", src->source->ReadOnly ? "true" : "false"},
                                   {"secret", src->source->SecretRef ? src->source->SecretRef->Name : ""}});
  // A volume "data" becomes "data-" and 16 hex digits. The fields are JSON-quoted before hashing,
  // so neighbouring values cannot run together into the same text. A change to any of these fields
  // also changes the name and with it the mount directory.
  return spec.Volume->Name + "-" + ShortDigest(key);
}

base::Result<std::string> FlexVolumePlugin::GetVolumeName(const Spec& spec) const {
  // The empty duration is zero, so this call runs without a time limit.
  DriverCall call(runner_.get(), kGetVolumeNameCmd, {});
  call.AppendSpec(spec);
  auto res = call.Run();
  if (!res.ok() && !IsCmdNotSupportedErr(res.status())) return res.status();
  base::LogWarning("{}using default GetVolumeName for volume {}", LogPrefix(), spec.Name());
  auto name = DefaultVolumeName(spec);
  // A name returned by the driver is only noted in the log: callers get the default name whether
  // or not the driver supports the command. Other driver errors have been returned above.
  if (res.ok() && name.ok()) {
    base::LogWarning("{}GetVolumeName is not supported yet. Defaulting to PV or volume name: {}", LogPrefix(), *name);
  }
  return name;
}

base::Result<std::string> FlexVolumePlugin::GetDeviceMountPath(const Spec& spec) const {
  auto name = GetVolumeName(spec);
  if (!name.ok()) {
    return base::Status(name.status().code(),
                        "GetVolumeName failed from getDeviceMountPath: " + std::string(name.status().message()));
  }
  // The name becomes the last directory of the path, so it must be a valid single element. Driver
  // "vendor/nfs" and volume "pv1" give "vendor/nfs/mounts/pv1" under the plug-in directory; the
  // driver name is not escaped here and makes two levels.
  if (auto st = util::ValidatePathElement("volume name", *name); !st.ok()) return st;
  if (!host_) return base::FailedPrecondition("flex volume plug-in has no host");
  return (fs::path(host_->GetPluginDir(kFlexPluginDirName)) / driver_name_ / "mounts" / *name).string();
}

base::Result<std::unique_ptr<Mounter>> FlexVolumePlugin::NewMounter(const Spec& spec,
                                                                    std::shared_ptr<const v1::Pod> pod,
                                                                    const VolumeOptions&) {
  auto src = GetVolumeSource(spec);
  if (!src.ok()) return src.status();
  if (auto st = util::CheckMounterPod(pod.get(), spec, "flex"); !st.ok()) return st;
  // The read-only flag is fixed here from the source or the claim; the mounter later uses it for
  // the bind options and the ownership step.
  return std::unique_ptr<Mounter>(std::make_unique<FlexMounter>(this, spec, std::move(pod), src->read_only));
}

base::Result<std::unique_ptr<Unmounter>> FlexVolumePlugin::NewUnmounter(const std::string& volume_name,
                                                                        const std::string& pod_uid) {
  // Both names go into the path that is later unmounted and removed, so they are checked before an
  // unmounter exists.
  if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
  return std::unique_ptr<Unmounter>(std::make_unique<FlexUnmounter>(this, volume_name, pod_uid));
}

base::Result<std::vector<std::string>> FlexVolumeAttachablePlugin::GetDeviceMountRefs(
    const std::string& device_mount_path) const {
  mount::Interface* mounter = HostMounter(host());
  if (!mounter) return NoMounter();
  return mount::GetMountRefs(*mounter, device_mount_path);
}

base::Result<std::string> FlexAttacher::Attach(const Spec& spec, const std::string& node) {
  DriverCall call = plugin_->NewDriverCall(kAttachCmd);
  call.AppendSpec(spec);
  // The node follows the options object here, while WaitForAttach puts the device path before it.
  // Drivers depend on these positions.
  call.Append(node);
  auto res = call.Run();
  if (IsCmdNotSupportedErr(res.status())) {
    base::LogWarning("{}using default Attach for volume {}, host {}", plugin_->LogPrefix(), spec.Name(), node);
    // No device path is known in this case, and MountDevice takes an empty one to mean that there
    // is nothing to mount by default.
    return std::string();
  }
  if (!res.ok()) return res.status();
  return res->DevicePath;
}

base::Result<std::string> FlexAttacher::WaitForAttach(const Spec& spec, const std::string& device_path,
                                                      milliseconds timeout) {
  DriverCall call = plugin_->NewDriverCall(kWaitForAttachCmd, timeout);
  call.Append(device_path);
  call.AppendSpec(spec);
  auto res = call.Run();
  if (IsCmdNotSupportedErr(res.status())) {
    base::LogWarning("{}using default WaitForAttach for volume {}, device {}", plugin_->LogPrefix(), spec.Name(),
                     device_path);
    // Without driver support there is nothing to wait for, so the path from Attach is passed on as
    // it came.
    return device_path;
  }
  if (!res.ok()) return res.status();
  return res->DevicePath;
}

base::Result<std::map<const Spec*, bool>> FlexAttacher::VolumesAreAttached(
    const std::vector<std::shared_ptr<const Spec>>& specs, const std::string& node) {
  std::map<const Spec*, bool> attached;
  for (const auto& spec : specs) {
    // Attached is assumed until the driver clearly says otherwise. A call that fails leaves true
    // in place, so a driver error is not reported as a detached volume.
    attached[spec.get()] = true;
    DriverCall call = plugin_->NewDriverCall(kIsAttachedCmd);
    call.AppendSpec(*spec);
    call.Append(node);
    auto res = call.Run();
    // Answers already gathered are dropped too: an empty map says nothing about any volume, where
    // a partial one would cover only some.
    if (IsCmdNotSupportedErr(res.status())) return std::map<const Spec*, bool>();
    if (res.ok() && !res->Attached) {
      attached[spec.get()] = false;
      UNICORV_V(2)("VolumesAreAttached: check volume ({}) is no longer attached", base::strings::Quote(spec->Name()));
    }
  }
  return attached;
}

base::Result<std::string> FlexAttacher::GetDeviceMountPath(const Spec& spec) {
  return plugin_->GetDeviceMountPath(spec);
}

base::Status FlexAttacher::MountDevice(const Spec& spec, const std::string& device_path,
                                       const std::string& device_mount_path) {
  mount::Interface* mounter = HostMounter(plugin_->host());
  if (!mounter) return NoMounter();
  auto mounted = PrepareForMount(*mounter, device_mount_path);
  if (!mounted.ok()) return mounted.status();
  // The driver is not asked again when the directory is already mounted, so a second pod on the
  // node reuses the first one's device mount.
  if (*mounted) return base::OkStatus();
  DriverCall call = plugin_->NewDriverCall(kMountDeviceCmd);
  call.Append(device_mount_path);
  call.Append(device_path);
  call.AppendSpec(spec);
  auto res = call.Run();
  // Both success and a real failure end here; only "Not supported" goes on to the default mount.
  if (!IsCmdNotSupportedErr(res.status())) return res.status();
  if (device_path.empty()) return base::OkStatus();
  base::LogWarning("{}using default MountDevice for volume {}, device {}, deviceMountPath {}", plugin_->LogPrefix(),
                   spec.Name(), device_path, device_mount_path);
  auto src = GetVolumeSource(spec);
  if (!src.ok()) return src.status();
  // A blank device is formatted first; one holding another file system
  // never is, and a read-only one is only mounted.
  mount::SafeFormatAndMount safe(mounter, &plugin_->command_runner());
  return safe.FormatAndMount(device_path, device_mount_path, src->source->FSType, {src->read_only ? "ro" : "rw"});
}

base::Status FlexDetacher::Detach(const std::string& volume_name, const std::string& node) {
  DriverCall call = plugin_->NewDriverCall(kDetachCmd);
  call.Append(volume_name);
  call.Append(node);
  auto res = call.Run();
  if (IsCmdNotSupportedErr(res.status())) {
    base::LogWarning("{}using default Detach for device {}, host {}", plugin_->LogPrefix(), volume_name, node);
    // The default Attach does nothing, so there is nothing to undo and this is a success.
    return base::OkStatus();
  }
  return res.status();
}

base::Status FlexDetacher::WaitForDetach(const std::string& device_path, milliseconds timeout) {
  DriverCall call = plugin_->NewDriverCall(kWaitForDetachCmd, timeout);
  call.Append(device_path);
  auto res = call.Run();
  if (IsCmdNotSupportedErr(res.status())) {
    base::LogWarning("{}using default WaitForDetach for device {}", plugin_->LogPrefix(), device_path);
    return base::OkStatus();
  }
  return res.status();
}

base::Status FlexDetacher::UnmountDevice(const std::string& device_mount_path) {
  auto exists = util::PathExists(device_mount_path);
  if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
  if (!*exists) {
    base::LogWarning("Warning: Unmount skipped because path does not exist: {}", device_mount_path);
    return base::OkStatus();
  }
  mount::Interface* mounter = HostMounter(plugin_->host());
  if (!mounter) return NoMounter();
  auto not_mnt = IsNotMounted(*mounter, device_mount_path);
  if (!not_mnt.ok()) return not_mnt.status();
  // An unmounted directory may be left from an earlier attempt that stopped halfway. The driver is
  // skipped, but the directory is still removed below.
  if (*not_mnt) {
    base::LogWarning("Warning: Path: {} already unmounted", device_mount_path);
  } else {
    DriverCall call = plugin_->NewDriverCall(kUnmountDeviceCmd);
    call.Append(device_mount_path);
    auto res = call.Run();
    base::Status st = res.status();
    if (IsCmdNotSupportedErr(st)) {
      base::LogWarning("{}using default UnmountDevice for device mount path {}", plugin_->LogPrefix(),
                       device_mount_path);
      st = util::UnmountPath(device_mount_path, *mounter);
    }
    // A failed unmount returns before the removal, so the directory stays and the call can be
    // repeated.
    if (!st.ok()) return st;
  }
  return RemoveIfExists(device_mount_path);
}

base::Result<std::shared_ptr<VolumePlugin>> NewFlexVolumePlugin(const std::string& plugin_dir,
                                                                const std::string& name,
                                                                std::shared_ptr<exec::Interface> runner) {
  std::string exec_path = (fs::path(plugin_dir) / name).string();
  // The directory carries the escaped driver name; the plain one is needed to match a spec's
  // Driver field and to name the executable.
  std::string driver = pkg::util::strings::UnescapePluginName(name);
  auto probe = std::make_shared<FlexVolumePlugin>(driver, exec_path, runner);
  // This runs the driver's init command before the plug-in has a host, so a driver that cannot
  // answer it gives no plug-in at all.
  auto attachable = probe->IsAttachable();
  if (!attachable.ok()) return attachable.status();
  if (*attachable) {
    // The attachable plug-in is built afresh and the probe dropped, so it starts with its own
    // DriverRunner and an empty list of unsupported commands.
    return std::shared_ptr<VolumePlugin>(std::make_shared<FlexVolumeAttachablePlugin>(driver, exec_path, runner));
  }
  return std::shared_ptr<VolumePlugin>(probe);
}

std::vector<std::shared_ptr<VolumePlugin>> ProbeVolumePlugins(const std::string& plugin_dir,
                                                              std::shared_ptr<exec::Interface> runner) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(plugin_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is passed over, as are plain
    // files.
    if (it->symlink_status(sec).type() == fs::file_type::directory) names.push_back(it->path().filename().string());
  }
  // An unreadable or missing plug-in directory yields no plug-ins, and an error partway through
  // discards the names read so far.
  if (ec) return {};
  // Directory order is unspecified; sorting makes the drivers start and register in the same order
  // each time.
  std::sort(names.begin(), names.end());
  if (!runner) runner = std::shared_ptr<exec::Interface>(exec::New());
  std::vector<std::shared_ptr<VolumePlugin>> out;
  for (const auto& name : names) {
    auto p = NewFlexVolumePlugin(plugin_dir, name, runner);
    // A driver whose init fails is left out, and the remaining ones are still loaded.
    if (p.ok()) out.push_back(*p);
  }
  return out;
}

}  // namespace unicorv::pkg::volume::flexvolume
