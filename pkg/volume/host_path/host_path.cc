#include "pkg/volume/host_path/host_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/strings/url.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/util/removeall/removeall.h"
#include "pkg/volume/util/recycler.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::host_path {

namespace {

const v1::HostPathVolumeSource* SourceOf(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.HostPath) return &*spec.Volume->VolumeSource.HostPath;
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.HostPath) {
    return &*spec.PersistentVolume->Spec.PersistentVolumeSource.HostPath;
  }
  return nullptr;
}

base::Status NotHostPath() { return base::InvalidArgument("Spec does not reference an HostPath volume type"); }

// The one directory below root that `path` names, or an error. Both are
// compared in their clean form: "root/x/", "root/x/." and "root//x" name x.
base::Result<std::string> EntryUnderRoot(const std::string& root, const std::string& path, const char* what) {
  auto rel = std::filesystem::path(base::strings::CleanPath(path)).lexically_relative(base::strings::CleanPath(root));
  std::string name = rel.string();
  if (rel.empty() || name == "." || name.starts_with("..") || name.find('/') != std::string::npos) {
    return base::FailedPrecondition(
        fmt::format("host_path {} only supports {}/.+ but received provided {}", what, root, path));
  }
  return name;
}

// The real path of `path`'s directory entry (its parent resolved, the last
// element kept, so a link itself is what is named) must be one entry of the
// real `root`: checked after symbolic links are resolved, so root/link/etc
// never names /etc.
base::Result<std::string> ResolvedEntryUnderRoot(const std::string& root, const std::string& path,
                                                 const char* what) {
  auto name = EntryUnderRoot(root, path, what);
  if (!name.ok()) return name.status();
  std::error_code ec;
  auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return base::FailedPrecondition(fmt::format("host_path {}: cannot resolve {}: {}", what, root, ec.message()));
  auto parent = std::filesystem::path(base::strings::CleanPath(path)).parent_path();
  auto real_parent = std::filesystem::canonical(parent, ec);
  if (ec || real_parent != real_root) {
    return base::FailedPrecondition(
        fmt::format("host_path {} only supports {}/.+ but received provided {}", what, root, path));
  }
  return *name;
}

// Makes the missing directories above `dir`, each 0750 like the volume
// directories (a root whose parents are gone, such as a /tmp emptied at
// boot).
base::Status MakeParents(const std::string& dir) {
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent.empty()) return base::OkStatus();
  return base::MakeDirs(parent, 0750);
}

class HostPathMounter final : public Mounter {
 public:
  HostPathMounter(std::string path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}
  std::string GetPath() const override { return path_; }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return {read_only_, false, false}; }
  // Nothing is mounted: the containers get the host path itself.
  base::Status SetUp(std::optional<int64_t>) override {
    if (auto st = util::ValidatePathNoBacksteps(path_); !st.ok()) {
      return base::InvalidArgument(fmt::format("invalid HostPath `{}`: {}", path_, st.message()));
    }
    return base::OkStatus();
  }
  base::Status SetUpAt(const std::string&, std::optional<int64_t>) override {
    return base::Unimplemented("SetUpAt() does not make sense for host paths");
  }

 private:
  std::string path_;
  bool read_only_;
};

class HostPathUnmounter final : public Unmounter {
 public:
  std::string GetPath() const override { return {}; }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status TearDown() override { return base::OkStatus(); }  // the host directory is never touched
  base::Status TearDownAt(const std::string&) override {
    return base::Unimplemented("TearDownAt() does not make sense for host paths");
  }
};

class HostPathDeleter final : public Deleter {
 public:
  HostPathDeleter(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  std::string GetPath() const override { return path_; }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override {
    auto entry = EntryUnderRoot(root_, path_, "deleter");
    if (!entry.ok()) return entry.status();
    // No root, nothing below it (a /tmp emptied at boot): the volume is
    // already gone, and its record must still be deletable.
    struct stat st {};
    if (lstat(root_.c_str(), &st) != 0 && errno == ENOENT) return base::OkStatus();
    auto name = ResolvedEntryUnderRoot(root_, path_, "deleter");
    if (!name.ok()) return name.status();
    // By descriptors below the root: a link in the entry is removed, never followed.
    return pkg::util::removeall::RemoveTreeAt(root_, *name);
  }

 private:
  std::string root_, path_;
};

class HostPathProvisioner final : public Provisioner {
 public:
  HostPathProvisioner(std::string root, VolumeOptions options) : root_(std::move(root)), options_(std::move(options)) {}
  base::Result<v1::PersistentVolume> Provision() override {
    if (auto made = MakeParents(root_); !made.ok()) return made;
    if (mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Internal(fmt::format("mkdir {}: {}", root_, std::strerror(errno)));
    }
    const std::string path = root_ + "/" + machinery::util::uuid::NewUUID();
    if (mkdir(path.c_str(), 0750) != 0) return base::Internal(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = options_.PVName;
    pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "hostpath-dynamic-provisioner";
    pv.Spec.PersistentVolumeReclaimPolicy = options_.PersistentVolumeReclaimPolicy;
    // A claim that names no access modes gets the plug-in's one, and no
    // storage request is a zero capacity, so the volume is always bindable.
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse("0");
    if (options_.PVC) {
      pv.Spec.AccessModes = options_.PVC->Spec.AccessModes;
      auto it = options_.PVC->Spec.Resources.Requests.find("storage");
      if (it != options_.PVC->Spec.Resources.Requests.end()) pv.Spec.Capacity["storage"] = it->second;
    }
    if (pv.Spec.AccessModes.empty()) pv.Spec.AccessModes = {"ReadWriteOnce"};
    pv.Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{path};
    return pv;
  }

 private:
  std::string root_;
  VolumeOptions options_;
};

class HostPathPlugin final : public PersistentVolumePlugin,
                             public DeletableVolumePlugin,
                             public ProvisionableVolumePlugin,
                             public RecyclableVolumePlugin {
 public:
  HostPathPlugin(VolumeConfig config, std::string root) : config_(std::move(config)), root_(std::move(root)) {}
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  std::string GetPluginName() const override { return kPluginName; }
  bool CanSupport(const Spec& spec) const override { return SourceOf(spec) != nullptr; }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.HostPath = v1::HostPathVolumeSource{volume_name};
    return NewSpecFromVolume(v);
  }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    const auto* src = SourceOf(spec);
    if (!src) return NotHostPath();
    return src->Path;
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod>,
                                                    const VolumeOptions&) override {
    const auto* src = SourceOf(spec);
    if (!src) return NotHostPath();
    return std::unique_ptr<Mounter>(std::make_unique<HostPathMounter>(src->Path, spec.ReadOnly));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string&, const std::string&) override {
    return std::unique_ptr<Unmounter>(std::make_unique<HostPathUnmounter>());
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce"}; }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.HostPath) {
      return base::InvalidArgument("spec.PersistentVolumeSource.HostPath is nil");
    }
    return std::unique_ptr<Deleter>(
        std::make_unique<HostPathDeleter>(root_, spec.PersistentVolume->Spec.PersistentVolumeSource.HostPath->Path));
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    if (!config_.ProvisioningEnabled) {
      return base::FailedPrecondition(fmt::format("Provisioning in volume plugin \"{}\" is disabled", kPluginName));
    }
    return std::unique_ptr<Provisioner>(std::make_unique<HostPathProvisioner>(root_, options));
  }
  // Runs the configured scrubber pod on the volume's directory; the
  // directory itself stays for the next claim.
  base::Status Recycle(const std::string& pv_name, const Spec& spec, const RecycleEventRecorder& recorder) override {
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.HostPath) {
      return base::InvalidArgument("spec.PersistentVolumeSource.HostPath is nil");
    }
    const auto& path = spec.PersistentVolume->Spec.PersistentVolumeSource.HostPath->Path;
    auto name = ResolvedEntryUnderRoot(root_, path, "recycler");
    if (!name.ok()) return name.status();
    // The pod's bind mount would follow a link: only a real directory.
    const std::string dir = root_ + "/" + *name;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::FailedPrecondition(fmt::format("{} is not a directory", dir));
    }
    if (!config_.RecyclerPodTemplate || config_.RecyclerPodTemplate->Spec.Volumes.empty()) {
      return base::FailedPrecondition("the host-path recycler pod template has no volume");
    }
    if (!host_) return base::FailedPrecondition("the host-path plug-in has no volume host");
    // A copy per recycle: several volumes may be recycled at once.
    v1::Pod pod = *config_.RecyclerPodTemplate;
    pod.Spec.ActiveDeadlineSeconds = util::CalculateTimeoutForVolume(
        config_.RecyclerMinimumTimeout, config_.RecyclerTimeoutIncrement, *spec.PersistentVolume);
    pod.Spec.Volumes[0].VolumeSource = v1::VolumeSource{};
    pod.Spec.Volumes[0].VolumeSource.HostPath = v1::HostPathVolumeSource{dir};
    return util::RecycleVolumeByWatchingPodUntilCompletion(pv_name, std::move(pod), host_->GetCorvClient(), recorder);
  }

 private:
  VolumeConfig config_;
  std::string root_;
  VolumeHost* host_ = nullptr;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(VolumeConfig config, std::string root) {
  return std::make_shared<HostPathPlugin>(std::move(config), std::move(root));
}

}  // namespace unicorv::pkg::volume::host_path
