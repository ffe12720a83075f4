/*
 * Reads the Azure disk out of a volume spec, fills in its defaults, derives the disk's directory
 * on the node and ties these to the shared disk plug-in code. GetVolumeSource is the common entry:
 * its Source goes to DeviceMountPath, whose result is both where the attacher mounts the device
 * and what a pod's bind starts from, so the two must agree. PodHooks gives the shared bind and
 * clean-up this plug-in's messages and its own tear-down. Attacher and detacher need an Azure
 * cloud on the host and are refused without one, while mounters and unmounters are made without
 * asking for it.
 */
#include "pkg/volume/azure_dd/azure_dd.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/log.h"
#include "pkg/volume/azure_dd/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::azure_dd {

// These sets are sorted and compare with case. The order shows in the error text, which lists
// "[Dedicated Managed Shared]" whatever the order written here.
const std::set<std::string> kAllowedDiskKinds{"Shared", "Dedicated", "Managed"};
const std::set<std::string> kAllowedCachingModes{"None", "ReadOnly", "ReadWrite"};
const std::set<std::string> kAllowedStorageAccountTypes{"Premium_LRS", "Standard_LRS"};

// A pod's inline volume is looked at before a persistent volume. The Source keeps a pointer into
// the volume that the spec holds, so it must not be used after that volume is gone.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  const v1::AzureDiskVolumeSource* s = nullptr;
  bool read_only = false;
  if (spec.Volume && spec.Volume->VolumeSource.AzureDisk) {
    s = &*spec.Volume->VolumeSource.AzureDisk;
  } else if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.AzureDisk) {
    s = &*spec.PersistentVolume->Spec.PersistentVolumeSource.AzureDisk;
    // The spec's own read-only flag counts for a persistent volume alone. For an inline volume the
    // disk source's ReadOnly field decides.
    read_only = spec.ReadOnly;
  } else {
    return base::InvalidArgument("azureDisk - Spec does not reference an Azure disk volume type");
  }
  // An unset caching mode becomes "ReadWrite" and an unset file system "ext4", but an unset kind
  // stays empty: DeviceMountPath tells a spec rebuilt on the node by it. Either read-only flag is
  // enough to make the disk read-only.
  return Source{s, s->CachingMode.value_or("ReadWrite"), s->FSType.value_or("ext4"), s->Kind.value_or(""),
                read_only || s->ReadOnly.value_or(false)};
}

namespace {

// An empty value gives the default, and anything else must match a member of the set exactly.
// "Managed" passes and "managed" is refused, so a caller that accepts lower case has to run
// StrFirstLetterToUpper first.
base::Result<std::string> Normalize(const std::string& v, const std::string& def, const std::set<std::string>& set,
                                    std::string_view what) {
  if (v.empty()) return def;
  if (set.contains(v)) return v;
  return base::InvalidArgument(fmt::format("azureDisk - {} is not supported {}. Supported values are [{}]", v, what,
                                           fmt::join(set, " ")));
}

}  // namespace

base::Result<std::string> NormalizeKind(const std::string& v) {
  return Normalize(v, "Dedicated", kAllowedDiskKinds, "disk kind");
}
base::Result<std::string> NormalizeStorageAccountType(const std::string& v) {
  return Normalize(v, "Standard_LRS", kAllowedStorageAccountTypes, "sku/storageaccounttype");
}
base::Result<std::string> NormalizeCachingMode(const std::string& v) {
  return Normalize(v, "ReadWrite", kAllowedCachingModes, "cachingmode");
}

// Changes the first letter and leaves the rest: "managed" becomes "Managed" and "sHARED" becomes
// "SHARED". Text shorter than two characters comes back untouched, so "m" stays "m".
std::string StrFirstLetterToUpper(std::string s) {
  if (s.size() < 2) return s;
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  s[0] = static_cast<char>(::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string MakeGlobalPDPath(VolumeHost* host, const std::string& uri, bool managed) {
  std::string lowered = uri;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string dir = (managed ? "m" : "b") + azure::MakeCRC32(lowered);
  return (std::filesystem::path(host->GetPluginDir(kPluginName)) / "mounts" / dir).lexically_normal().string();
}

// With no kind, the spec came from ConstructVolumeSpec and DataDiskURI already holds a directory
// name such as "m42". It is used as it stands, since hashing it again would lead to a different
// directory. The check on the path element refuses "..", which would step out of "mounts".
base::Result<std::string> DeviceMountPath(VolumeHost* host, const Source& src) {
  if (src.kind.empty()) {
    UNICORV_RETURN_IF_ERROR(util::ValidatePathElement("Azure disk URI", src.source->DataDiskURI));
    return (std::filesystem::path(host->GetPluginDir(kPluginName)) / "mounts" / src.source->DataDiskURI).string();
  }
  return MakeGlobalPDPath(host, src.source->DataDiskURI, src.managed());
}

// A missing host, a missing provider and a provider of another type all end in the error, the
// first two as "<nil>" and the last with its own name. The cast of a null pointer gives null, so
// it needs no check of its own.
base::Result<azure::Cloud*> GetCloud(VolumeHost* host) {
  cloudprovider::Interface* cloud = host ? host->GetCloudProvider() : nullptr;
  if (auto* c = dynamic_cast<azure::Cloud*>(cloud)) return c;
  return base::FailedPrecondition(fmt::format(
      "AzureDisk -  failed to get Azure Cloud Provider. GetCloudProvider returned {} instead",
      cloud ? cloud->ProviderName() : "<nil>"));
}

namespace {

// Puts new text on a failure but keeps the cause's code, so that callers can still tell the kinds
// of failure apart.
base::Status Failed(const base::Status& cause, std::string text) { return base::Status(cause.code(), std::move(text)); }

// The pod mount's own wording of the shared bind and its clean-up, and the
// tear-down of a pod's bind.
util::DiskPodHooks PodHooks(const std::string& disk) {
  // The hooks that name the disk capture it by value, because they run after this function has
  // returned and its argument is gone.
  util::DiskPodHooks h;
  // Said only once the bind is about to be made: not for a directory
  // already mounted, nor after a failed check or mkdir.
  h.mounting = [disk](const std::string& dir) {
    UNICORV_V(4)("azureDisk - Attempting to mount {} on {}", disk, dir);
  };
  // A directory that does not exist yet is normal before the first set-up, so kNotFound is not
  // logged.
  h.checked = [disk](const std::string& dir, const base::Result<bool>& not_mnt) {
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
      base::LogInfo("azureDisk - cannot validate mount point for disk {} on  {} {}", disk, dir,
                    not_mnt.status().message());
    }
  };
  h.mkdir_failed = [disk](const std::string& dir, const base::Status& err) {
    base::LogInfo("azureDisk - mkdir failed on disk {} on dir: {} ({})", disk, dir, err.message());
  };
  // Passes the status on unchanged and adds the success line. It also runs when the directory was
  // mounted already, so two set-ups of one pod log the line twice.
  h.set_up_done = [disk](const std::string& dir, base::Status st) {
    if (st.ok()) {
      UNICORV_V(2)("azureDisk - successfully mounted disk {} on {}", disk, dir);
    }
    return st;
  };
  h.success_line = false;  // told by set_up_done in the plug-in's words
  // Each step of cleaning up after a failed bind is reported here, with the bind's own error and
  // the step's error. A step that failed returns its own code with the bind's error in the text.
  // At the start, after a complete clean-up and when the directory is still mounted, the bind's
  // error code is kept.
  h.cleanup = [disk](util::BindCleanup step, const std::string& dir, const base::Status& mount_err,
                     const base::Status& err) -> base::Status {
    const std::string_view m = mount_err.message(), e = err.message();
    switch (step) {
      case util::BindCleanup::kStart:
        base::LogInfo(
            "azureDisk - SetupAt:Mount disk:{} at dir:{} failed during mounting with error:{}, will attempt to clean "
            "up",
            disk, dir, m);
        return mount_err;
      case util::BindCleanup::kCheck:
        return Failed(err, fmt::format("azureDisk - SetupAt:Mount:Failure:cleanup IsLikelyNotMountPoint check failed "
                                       "for disk:{} on dir:{} with error {} original-mountErr:{}",
                                       disk, dir, e, m));
      case util::BindCleanup::kUnmount:
        return Failed(err, fmt::format("azureDisk - SetupAt:Mount:Failure:cleanup failed to unmount disk:{} on "
                                       "dir:{} with error:{} original-mountErr:{}",
                                       disk, dir, e, m));
      case util::BindCleanup::kRecheck:
        return Failed(err, fmt::format("azureDisk - SetupAt:Mount:Failure:cleanup IsLikelyNotMountPoint for disk:{} "
                                       "on dir:{} check failed with error:{} original-mountErr:{}",
                                       disk, dir, e, m));
      case util::BindCleanup::kStillMounted:
        return Failed(mount_err,
                      fmt::format("azureDisk - SetupAt:Mount:Failure:cleanup disk {} is still mounted on {} during "
                                  "cleanup original-mountErr:{}, despite call to unmount(). Will try again next sync "
                                  "loop.",
                                  disk, dir, m));
      case util::BindCleanup::kRemove:
        return Failed(err, fmt::format("azureDisk - SetupAt:Mount:Failure error cleaning up (removing dir:{}) with "
                                       "error:{} original-mountErr:{}",
                                       dir, e, m));
      // Leaves the switch for the log line below; the other steps have returned by then. The
      // bind's error is then returned without new wording, as the clean-up added no failure.
      case util::BindCleanup::kDone:
        break;
    }
    UNICORV_V(2)("azureDisk - Mount of disk:{} on dir:{} failed with mount error:{} post failure clean up was completed",
                 disk, dir, m);
    return mount_err;
  };
  // Goes from the path check to the mount check, the unmount, a second mount check and the
  // removal. A path that does not exist is a success, so a tear-down can be repeated after it has
  // finished.
  h.tear_down = [](const std::string& dir, mount::Interface& mounter) -> base::Status {
    auto exists = util::PathExists(dir);
    if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
    if (!*exists) {
      base::LogWarning("Warning: Unmount skipped because path does not exist: {}", dir);
      return base::OkStatus();
    }
    UNICORV_V(4)("azureDisk - TearDownAt: {}", dir);
    auto remove = [&dir]() -> base::Status {
      std::error_code ec;
      // Removes a file or an empty directory but not a directory with something in it, so files
      // left below a mount are not deleted with it. The overload with an error code does not
      // throw, and a path that is gone already is no error.
      std::filesystem::remove(dir, ec);
      if (ec) return base::Internal(fmt::format("remove {}: {}", dir, ec.message()));
      return base::OkStatus();
    };
    auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
    if (!not_mnt.ok()) {
      return Failed(not_mnt.status(), fmt::format("azureDisk - TearDownAt: {} failed to do IsLikelyNotMountPoint {}",
                                                  dir, not_mnt.status().message()));
    }
    // Nothing was mounted: a failed removal says so in the plug-in's words;
    // after an unmount the removal's own error is returned as it is.
    if (*not_mnt) {
      auto st = remove();
      if (!st.ok()) {
        return Failed(st, fmt::format("azureDisk - TearDownAt: {} failed to do os.Remove {}", dir, st.message()));
      }
      return st;
    }
    if (auto st = mounter.Unmount(dir); !st.ok()) {
      return Failed(st, fmt::format("azureDisk - TearDownAt: {} failed to do mounter.Unmount {}", dir, st.message()));
    }
    // A successful unmount takes off one mount, and another may lie beneath it. The directory is
    // therefore removed only when this second look finds no mount point.
    not_mnt = mounter.IsLikelyNotMountPoint(dir);
    if (!not_mnt.ok()) {
      return Failed(not_mnt.status(), fmt::format("azureDisk - TearTownAt:IsLikelyNotMountPoint check failed: {}",
                                                  not_mnt.status().message()));
    }
    if (*not_mnt) return remove();
    return base::Internal("azureDisk - failed to un-bind-mount volume dir");
  };
  return h;
}

// Serves both inline and persistent volumes. The host is kept as host_ in the base class, and the
// attachers, detachers and mounters made here are given that same pointer.
class Plugin final : public util::DiskPluginBase {
 public:
  explicit Plugin(Settings settings) : DiskPluginBase(kPluginName, kAccessModes, false), settings_(std::move(settings)) {}

  // Returns the URI as written, without lowering its case as MakeGlobalPDPath does. This is also
  // the text that Detach takes.
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return src.source->DataDiskURI;
  }
  // Looks at the same two places as GetVolumeSource. The two must change together, or a spec
  // accepted here would fail in the methods that follow.
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.AzureDisk) ||
           (spec.Volume && spec.Volume->VolumeSource.AzureDisk);
  }

  // The device's directory is the source of the bind, so the attacher's MountDevice must have run
  // for the set-up to succeed. The read-only flag goes to the pod's bind, while the device mount
  // beneath stays writable.
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    UNICORV_ASSIGN_OR_RETURN(auto global, DeviceMountPath(host_, src));
    return util::NewDiskMounter(host_, kPluginName, pod.get(), spec, global, src.read_only,
                                PodHooks(src.source->DiskName));
  }
  // No spec is at hand, just the volume's name and the pod's UID. The tear-down hook speaks of the
  // directory alone, so the disk's name is not needed.
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    return util::NewDiskUnmounter(host_, kPluginName, pod_uid, volume_name, PodHooks(""));
  }
  // Finds the disk's directory name from a pod's mount and stores it in DataDiskURI, with Kind
  // left unset. GetDeviceMountPath on the result leads back to the same device directory.
  // GetVolumeName on it gives that directory name and not the disk's URI.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override {
    UNICORV_ASSIGN_OR_RETURN(std::string dir, util::DiskNameFromPodMount(host_, kPluginName, mount_path));
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.AzureDisk.emplace().DataDiskURI = dir;
    return NewSpecFromVolume(v);
  }

  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    auto cloud = GetCloud(host_);
    if (!cloud.ok()) {
      UNICORV_V(4)("failed to get azure cloud in NewAttacher, plugin.host : {}", host_->GetHostName());
      return cloud.status();
    }
    // The namespace is spelled out because inside the class the bare name finds this method and
    // not the free function.
    return azure_dd::NewAttacher(host_, *cloud, settings_);
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    auto cloud = GetCloud(host_);
    if (!cloud.ok()) {
      UNICORV_V(4)("failed to get azure cloud in NewDetacher, plugin.host : {}", host_->GetHostName());
      return cloud.status();
    }
    return azure_dd::NewDetacher(host_, *cloud);
  }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    // The source is checked before the deleter is made, so a spec without an Azure disk fails here
    // and not at the delete.
    UNICORV_RETURN_IF_ERROR(GetVolumeSource(spec).status());
    return azure_dd::NewDeleter(host_, spec);
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    return azure_dd::NewProvisioner(host_, options);
  }

 private:
  Settings settings_;
};

}  // namespace

// A null runner is replaced before the plug-in takes the settings, because the attacher
// dereferences it when it formats a disk. A runner given by the caller is kept.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings) {
  if (!settings.runner) settings.runner = pkg::util::exec::New();
  return std::make_shared<Plugin>(std::move(settings));
}

}  // namespace unicorv::pkg::volume::azure_dd
