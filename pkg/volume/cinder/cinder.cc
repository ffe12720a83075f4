/*
 * Registers a volume plug-in whose attach, detach, provision and delete work goes through a
 * CinderProvider adapter around either the OpenStack or the Rackspace cloud object.
 * ProbeVolumePlugin builds the Plugin, and Init must then store the host and create the per-volume
 * locks before mounters or unmounters are made. NewMounter resolves the spec to a volume ID,
 * derives the node mount path from it and hands both to a CinderPodVolume, which binds that path
 * into the pod directory. An unmounter starts without the ID and recovers it from the mount table,
 * so that set-up and teardown of one volume can meet on the same lock key.
 */
#include "pkg/volume/cinder/cinder.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"
#include "pkg/cloudprovider/providers/rackspace/rackspace.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/cinder/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::cinder {

namespace {

namespace openstack = ::unicorv::pkg::cloudprovider::openstack;

// Adapter that lets the plug-in use an OpenStack object through the CinderProvider interface. The
// calls are passed straight on; NodeInstanceID and OperationPending do a little work of their own.
class OpenStackCinder final : public CinderProvider {
 public:
  explicit OpenStackCinder(openstack::OpenStack* os) : os_(os) {}
  base::Result<std::string> AttachDisk(const std::string& i, const std::string& v) override { return os_->AttachDisk(i, v); }
  base::Status DetachDisk(const std::string& i, const std::string& v) override { return os_->DetachDisk(i, v); }
  base::Result<bool> DiskIsAttached(const std::string& i, const std::string& v) override {
    return os_->DiskIsAttached(i, v);
  }
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::string& i,
                                                             const std::vector<std::string>& v) override {
    return os_->DisksAreAttached(i, v);
  }
  base::Result<std::string> GetAttachmentDiskPath(const std::string& i, const std::string& v) override {
    return os_->GetAttachmentDiskPath(i, v);
  }
  std::string GetDevicePath(const std::string& v) override { return os_->GetDevicePath(v); }
  bool ShouldTrustDevicePath() override { return os_->ShouldTrustDevicePath(); }
  base::Result<std::string> NodeInstanceID(const std::string& node) override {
    cloudprovider::Instances* instances = os_->GetInstances();
    // GetInstances may return null, so it is checked before InstanceID is called on it; the caller
    // gets a status instead of a null dereference.
    if (!instances) return base::Unimplemented("failed to list openstack instances");
    return instances->InstanceID(node);
  }
  base::Result<std::pair<bool, std::string>> OperationPending(const std::string& v) override {
    // The OpenStack call returns a struct, which is repacked as the (pending, status) pair the
    // interface asks for. An error leaves through the macro before p is read.
    UNICORV_ASSIGN_OR_RETURN(auto p, os_->OperationPending(v));
    return std::pair{p.pending, p.status};
  }
  base::Result<std::pair<std::string, std::string>> CreateVolume(const std::string& name, int size_gb,
                                                                 const std::string& type, const std::string& zone,
                                                                 const std::map<std::string, std::string>* tags) override {
    return os_->CreateVolume(name, size_gb, type, zone, tags);
  }
  base::Status DeleteVolume(const std::string& v) override { return os_->DeleteVolume(v); }

 private:
  // Borrowed, not owned: the adapter never deletes it, so the cloud object has to outlive each
  // adapter made from it.
  openstack::OpenStack* os_;
};

// Rackspace attaches and detaches only; creation and deletion answer
// "unimplemented".
class RackspaceCinder final : public CinderProvider {
 public:
  explicit RackspaceCinder(cloudprovider::rackspace::Rackspace* rs) : rs_(rs) {}
  base::Result<std::string> AttachDisk(const std::string& i, const std::string& v) override { return rs_->AttachDisk(i, v); }
  base::Status DetachDisk(const std::string& i, const std::string& v) override { return rs_->DetachDisk(i, v); }
  base::Result<bool> DiskIsAttached(const std::string& i, const std::string& v) override {
    return rs_->DiskIsAttached(i, v);
  }
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::string& i,
                                                             const std::vector<std::string>& v) override {
    return rs_->DisksAreAttached(i, v);
  }
  base::Result<std::string> GetAttachmentDiskPath(const std::string& i, const std::string& v) override {
    return rs_->GetAttachmentDiskPath(i, v);
  }
  std::string GetDevicePath(const std::string& v) override { return rs_->GetDevicePath(v); }
  bool ShouldTrustDevicePath() override { return rs_->ShouldTrustDevicePath(); }
  base::Result<std::string> NodeInstanceID(const std::string& node) override {
    cloudprovider::Instances* instances = rs_->GetInstances();
    if (!instances) return base::Unimplemented("failed to list openstack instances");
    return instances->InstanceID(node);
  }
  // Passed on unchanged, since this provider's result already converts to the interface's pair,
  // unlike the struct the OpenStack adapter has to unpack.
  base::Result<std::pair<bool, std::string>> OperationPending(const std::string& v) override {
    return rs_->OperationPending(v);
  }
  base::Result<std::pair<std::string, std::string>> CreateVolume(const std::string& name, int size_gb,
                                                                 const std::string& type, const std::string& zone,
                                                                 const std::map<std::string, std::string>* tags) override {
    return rs_->CreateVolume(name, size_gb, type, zone, tags);
  }
  base::Status DeleteVolume(const std::string& v) override { return rs_->DeleteVolume(v); }

 private:
  cloudprovider::rackspace::Rackspace* rs_;
};

// The plug-in's view of the providers that carry Cinder volumes.
std::unique_ptr<CinderProvider> CinderOf(cloudprovider::Interface* cloud) {
  // The concrete type picks the adapter. dynamic_cast of a null pointer gives null, so a null
  // cloud falls through both tests and returns nullptr, just like a cloud of another type. Callers
  // turn that into their own error.
  if (auto* os = dynamic_cast<openstack::OpenStack*>(cloud)) return std::make_unique<OpenStackCinder>(os);
  if (auto* rs = dynamic_cast<cloudprovider::rackspace::Rackspace*>(cloud)) return std::make_unique<RackspaceCinder>(rs);
  return nullptr;
}

// kPluginName contains a slash, so pod volume directories are built from its escaped form. Mounter
// and unmounter must both use it, or teardown would look in a different directory from the one
// set-up made. The node mount path in MakeGlobalPDName takes the unescaped name.
std::string EscapedName() { return pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName); }

// The pod mount's lines in this plug-in's words.
util::DiskPodHooks PodHooks(const std::string& volume_id, bool read_only) {
  util::DiskPodHooks h;
  // Three outcomes matter here. An error other than not-found is logged as an error, and an
  // existing mount is noted at verbosity 4. A missing directory or a plain unmounted one says
  // nothing, as that is the normal state before a first set-up.
  h.checked = [](const std::string& dir, const base::Result<bool>& not_mnt) {
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
      base::LogError("Cannot validate mount point: {} {}", dir, not_mnt.status().message());
    } else if (not_mnt.ok() && !*not_mnt) {
      UNICORV_V(4)("Something is already mounted to target {}", dir);
    }
  };
  h.mkdir_failed = [](const std::string& dir, const base::Status& err) {
    UNICORV_V(4)("Could not create directory {}: {}", dir, err.message());
  };
  // Captures by value because the hook is stored in the returned struct and runs after this
  // function's parameters are gone.
  h.mounting = [volume_id, read_only](const std::string& dir) {
    UNICORV_V(4)("Attempting to mount cinder volume {} to {} with options {}", volume_id, dir,
                 read_only ? "[bind ro]" : "[bind]");
  };
  auto lines = util::ShortBindCleanup([](const std::string& dir, const base::Status& mount_err) {
    base::LogError("Failed to mount {}: {}", dir, mount_err.message());
  });
  // Wraps the shared cleanup messages to add one line at the start step carrying the original
  // mount error. The wrapped hook still runs for each step and its return value is passed back
  // untouched.
  h.cleanup = [lines](util::BindCleanup step, const std::string& dir, const base::Status& mount_err,
                      const base::Status& err) {
    if (step == util::BindCleanup::kStart) {
      UNICORV_V(4)("Mount failed: {}", mount_err.message());
    }
    return lines(step, dir, mount_err, err);
  };
  h.success_line = false;  // told by SetUpAt, with the volume ID
  return h;
}

// A pod's bind mount of the volume's node mount, made and removed under the
// plug-in's lock for the volume. A failed bind undoes only the pod's own
// directory: the node mount and the attachment stay for the other pods.
class CinderPodVolume final : public Mounter, public Unmounter {
 public:
  // volume_id is copied into volume_id_ rather than moved, because PodHooks reads the parameter
  // again when inner_ is initialised afterwards. Unmounters pass an empty volume ID and an empty
  // global path.
  CinderPodVolume(VolumeHost* host, pkg::util::keymutex::KeyMutex* locks, std::string volume_id, std::string pod_dir,
                  std::string global, bool read_only)
      : host_(host), locks_(locks), volume_id_(volume_id),
        inner_(host, pod_dir, std::move(global), read_only, PodHooks(volume_id, read_only)) {}

  std::string GetPath() const override { return inner_.GetPath(); }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return inner_.GetAttributes(); }
  base::Status SetUp(std::optional<int64_t> g) override { return SetUpAt(GetPath(), g); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> g) override {
    UNICORV_V(5)("Cinder SetUp {} to {}", volume_id_, dir);
    // Pods sharing a volume are serialised here, while different volumes proceed in parallel. The
    // lock is not scoped, so the status is kept in st and the key released before anything
    // returns; an early return added in between would leave the volume locked.
    locks_->LockKey(volume_id_);
    auto st = inner_.SetUpAt(dir, g);
    (void)locks_->UnlockKey(volume_id_);
    if (st.ok()) { UNICORV_V(3)("Cinder volume {} mounted to {}", volume_id_, dir); }
    return st;
  }
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("cinder volumes need the node's mounter");
    // For the log only: a missing directory does not end the teardown, which goes on to the mount
    // check below.
    if (auto exists = util::PathExists(dir); exists.ok() && *exists) {
      UNICORV_V(5)("Cinder TearDown of {}", dir);
    }
    // The node mount the pod directory is bound from names the volume.
    std::string id;
    // Only a confirmed mount point is traced back to a volume. If the check fails, for instance
    // because the directory is already gone, or finds no mount, id stays empty.
    if (auto not_mnt = mounter->IsLikelyNotMountPoint(dir); not_mnt.ok() && !*not_mnt) {
      auto refs = mount::GetMountRefs(*mounter, dir);
      if (!refs.ok()) {
        UNICORV_V(4)("GetMountRefs failed: {}", refs.status().message());
        return refs.status();
      }
      // front() on an empty list would be undefined, so this case returns first, before a lock is
      // taken or anything is unmounted.
      if (refs->empty()) {
        UNICORV_V(4)("Directory {} is not mounted", dir);
        return base::FailedPrecondition(fmt::format("directory {} is not mounted", dir));
      }
      // The last path element serves as the lock key. For a node mount ending in mounts/vol-1 it
      // is vol-1, the same key SetUpAt locks.
      id = util::PathBase(refs->front());
      UNICORV_V(4)("Found volume {} mounted to {}", id, dir);
    }
    // Without an ID there is no key to lock, so the inner teardown runs unlocked and deals with
    // whatever is left of the directory.
    if (id.empty()) return inner_.TearDownAt(dir);
    locks_->LockKey(id);
    auto st = inner_.TearDownAt(dir);
    (void)locks_->UnlockKey(id);
    return st;
  }

 private:
  VolumeHost* host_;
  // Owned by the Plugin and shared by its mounters and unmounters, so the Plugin must outlive
  // them.
  pkg::util::keymutex::KeyMutex* locks_;
  // Empty in an unmounter; TearDownAt does not read it and works out its own key.
  std::string volume_id_;
  util::DiskPodVolume inner_;
};

// Ties the pieces together for the volume host. Pod mounts are handled by CinderPodVolume, while
// attachers, detachers, deleters and provisioners come from the factories in the cinder namespace.
class Plugin final : public util::DiskPluginBase {
 public:
  explicit Plugin(Settings settings)
      : DiskPluginBase(kPluginName, {"ReadWriteOnce"}, false), settings_(std::move(settings)) {}

  // Has to run before the other factories are used: they read host_, and mounters receive the raw
  // pointer from locks_. Replacing locks_ later would leave existing mounters pointing at a
  // destroyed mutex.
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    locks_ = pkg::util::keymutex::NewKeyMutex();
    return base::OkStatus();
  }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return src.source->VolumeID;
  }
  // Accepts the same two sources as GetVolumeSource, so a spec supported here also resolves there.
  // An empty spec gives false.
  bool CanSupport(const Spec& spec) const override {
    return (spec.Volume && spec.Volume->VolumeSource.Cinder) ||
           (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.Cinder);
  }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce"}; }

  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    if (!pod) return base::InvalidArgument("a Cinder mounter needs its pod");
    // The pod UID and the volume name become path elements below, so they are checked before any
    // path is built. MakeGlobalPDName does the same for the volume ID.
    UNICORV_RETURN_IF_ERROR(util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()));
    UNICORV_ASSIGN_OR_RETURN(auto global, MakeGlobalPDName(host_, src.source->VolumeID));
    return std::unique_ptr<Mounter>(std::make_unique<CinderPodVolume>(
        host_, locks_.get(), src.source->VolumeID,
        host_->GetPodVolumeDir(pod->ObjectMeta.UID, EscapedName(), spec.Name()), global, src.read_only));
  }
  // No spec is available at this point, only names, so the volume ID and node mount are passed
  // empty and read_only is false. The pod directory is computed exactly as in NewMounter, which is
  // how the two find the same mount.
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    UNICORV_RETURN_IF_ERROR(util::ValidatePodVolumeNames(pod_uid, volume_name));
    return std::unique_ptr<Unmounter>(std::make_unique<CinderPodVolume>(
        host_, locks_.get(), "", host_->GetPodVolumeDir(pod_uid, EscapedName(), volume_name), "", false));
  }
  // Rebuilds a spec from an existing pod mount. The result is always an inline volume carrying
  // just the name and the ID, even if the pod used a persistent volume; read-only and filesystem
  // type are not recovered.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override {
    UNICORV_ASSIGN_OR_RETURN(std::string id, util::DiskNameFromPodMount(host_, kPluginName, mount_path));
    UNICORV_V(4)("Found volume {} mounted to {}", id, mount_path);
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.Cinder.emplace().VolumeID = id;
    return NewSpecFromVolume(v);
  }

  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    // The cloud is looked up on each call rather than cached in Init, so an unsupported or absent
    // cloud fails here and not when the plug-in is initialised.
    UNICORV_ASSIGN_OR_RETURN(auto cloud, GetCloudProvider(host_->GetCloudProvider()));
    return cinder::NewAttacher(host_, std::move(cloud), settings_);
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    UNICORV_ASSIGN_OR_RETURN(auto cloud, GetCloudProvider(host_->GetCloudProvider()));
    return cinder::NewDetacher(host_, std::move(cloud));
  }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    // Only persistent volumes can be deleted. A spec with an inline Cinder volume passes
    // CanSupport but is refused here.
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.Cinder) {
      return base::InvalidArgument("spec.PersistentVolumeSource.Cinder is nil");
    }
    return cinder::NewDeleter(host_, spec.Name(), spec.PersistentVolume->Spec.PersistentVolumeSource.Cinder->VolumeID);
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    return cinder::NewProvisioner(host_, options);
  }

 private:
  // The runner is non-null by now, because ProbeVolumePlugin fills it in before constructing the
  // plug-in.
  Settings settings_;
  std::unique_ptr<pkg::util::keymutex::KeyMutex> locks_;
};

}  // namespace

base::Result<std::unique_ptr<CinderProvider>> GetCloudProvider(cloudprovider::Interface* cloud) {
  if (auto p = CinderOf(cloud)) return p;
  return base::FailedPrecondition("wrong cloud type");
}

base::Result<std::unique_ptr<CinderProvider>> GetDiskCloudProvider(VolumeHost* host) {
  // A null host is treated like a host without a cloud. Both give the "not initialized" error,
  // which keeps them distinct from a cloud of the wrong type below.
  cloudprovider::Interface* cloud = host ? host->GetCloudProvider() : nullptr;
  if (!cloud) {
    base::LogError("Cloud provider not initialized properly");
    return base::FailedPrecondition("Cloud provider not initialized properly");
  }
  if (auto p = CinderOf(cloud)) return p;
  return base::FailedPrecondition("Invalid cloud provider: expected OpenStack or Rackspace.");
}

// The inline volume wins if both sources are set. Read-only comes from different places: the
// source itself for an inline volume, the spec for a persistent one. A persistent volume whose
// source says ReadOnly = true, in a spec with ReadOnly = false, therefore yields false. The
// returned pointer refers into the volume object behind the spec and must not be used after that
// object is gone.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.Cinder) {
    const auto& s = *spec.Volume->VolumeSource.Cinder;
    return Source{&s, s.ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.Cinder) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.Cinder, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a Cinder volume type");
}

base::Result<std::string> MakeGlobalPDName(VolumeHost* host, const std::string& volume_id) {
  // Must come before the path is joined: lexically_normal would quietly fold an ID such as "../x"
  // into a path outside "mounts". A good ID vol-1 gives <plugin dir>/mounts/vol-1.
  UNICORV_RETURN_IF_ERROR(util::ValidatePathElement("Cinder volume ID", volume_id));
  return (std::filesystem::path(host->GetPluginDir(kPluginName)) / "mounts" / volume_id).lexically_normal().string();
}

// For "a/b" rfind gives 1, so the result starts at 2 and is "b". With no slash rfind gives npos,
// which wraps to 0 when 1 is added, and the whole string comes back. A trailing slash, as in
// "a/b/", yields an empty string.
std::string LastElement(const std::string& s) { return s.substr(s.rfind('/') + 1); }

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings) {
  // A runner supplied by the caller is kept, which lets tests record commands instead of running
  // them; otherwise the real one is created.
  if (!settings.runner) settings.runner = pkg::util::exec::New();
  return std::make_shared<Plugin>(std::move(settings));
}

}  // namespace unicorv::pkg::volume::cinder
