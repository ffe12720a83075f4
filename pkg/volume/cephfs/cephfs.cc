/*
 * Mounts CephFS paths for pods and takes the mounts down again. The plug-in turns a spec into a
 * volume object, reading the secret's key at that point, and SetUp later prepares the directory
 * and calls the host's mounter with the options built from that object. Tear-down needs just the
 * directory, which follows from the pod's UID and the volume's name. Init has to run first,
 * because the volume objects borrow the host it stores.
 */
#include "pkg/volume/cephfs/cephfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::cephfs {

namespace {

namespace fs = std::filesystem;

// Points into the spec it was read from and owns nothing, so the spec must outlive it.
struct Source {
  const v1::CephFSVolumeSource* ceph;
};

base::Result<Source> GetVolumeSource(const Spec& spec) {
  // A pod's inline volume is looked at before a persistent volume.
  if (spec.Volume && spec.Volume->VolumeSource.CephFS) return Source{&*spec.Volume->VolumeSource.CephFS};
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.CephFS) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.CephFS};
  }
  return base::InvalidArgument("Spec does not reference a CephFS volume type");
}

// Writes `key` to a new file of mode 0600; removed when this goes.
class KeyFile {
 public:
  static base::Result<std::unique_ptr<KeyFile>> Write(const std::string& dir, const std::string& name,
                                                      const std::string& key) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Internal(fmt::format("mkdir {}: {}", dir, ec.message()));
    std::string path = (fs::path(dir) / name).string();
    ::unlink(path.c_str());
    // O_EXCL refuses an existing name, which is why a file left by an earlier run is unlinked
    // first. Together with O_NOFOLLOW it means the key goes into a file made by this call and not
    // through a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::ErrnoStatus(errno, "create " + path);
    // A short write counts as a failure too, since the mount helper would read a cut-off key.
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ::close(fd);
    // The owner is made before the result of the write is checked, so that its destructor also
    // removes a partly written file.
    auto f = std::unique_ptr<KeyFile>(new KeyFile(path));
    if (!ok) return base::Internal("write " + path);
    return f;
  }
  ~KeyFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  explicit KeyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Serves as mounter and as unmounter. NewUnmounter fills in just the host and the two names, which
// is enough for GetPath and TearDown; the public fields are set by NewMounter and matter for
// mounting alone.
class CephFSVolume final : public Mounter, public Unmounter {
 public:
  CephFSVolume(VolumeHost* host, std::string vol_name, std::string pod_uid)
      : host_(host), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}

  std::vector<std::string> mon;
  // When secret is not empty it wins over secret_file.
  std::string path, id, secret, secret_file;
  bool readonly = false;
  std::vector<std::string> mount_options;

  std::string GetPath() const override {
    // The escaped plug-in name is a single path element: corvane.internal/cephfs becomes
    // corvane.internal~cephfs.
    return host_->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {readonly, false, false}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  // The group ID is ignored; no ownership is changed on the mounted file system.
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t>) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("CephFS volumes need the host's mounter");
    // Specs made by ConstructVolumeSpec carry no monitors and stop here, before a directory is
    // made.
    if (mon.empty()) return base::InvalidArgument("CephFS: the volume names no monitors");
    auto mounted = util::PrepareNetworkMountDir(*mounter, dir, "CephFS");
    if (!mounted.ok()) return mounted.status();
    // True means the directory is already a mount point, so a repeated SetUp succeeds without
    // mounting twice.
    if (*mounted) return base::OkStatus();
    // After a failed mount the directory is cleaned up. The result of that is dropped so the
    // caller sees the mount error itself.
    if (auto st = ExecMount(*mounter, dir); !st.ok()) {
      (void)util::UnmountPath(dir, *mounter);
      return st;
    }
    return base::OkStatus();
  }
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override { return util::TearDownWithHostMounter(host_, dir); }

 private:
  base::Status ExecMount(mount::Interface& mounter, const std::string& dir) {
    // Declared outside the branch so that the file lives until Mount has returned and is then
    // removed, whether or not the mount worked.
    std::unique_ptr<KeyFile> key_file;
    std::string ceph_opt;
    if (!secret.empty()) {
      // Pod UID and volume name together keep the files of different mounts apart, as in
      // uid-1-data.secret.
      auto f = KeyFile::Write(host_->GetPluginDir(kPluginName) + "/keys", pod_uid_ + "-" + vol_name_ + ".secret",
                              secret);
      if (!f.ok()) return base::Internal(fmt::format("CephFS: mount failed: {}", f.status().message()));
      key_file = std::move(*f);
      ceph_opt = "name=" + id + ",secretfile=" + key_file->path();
    } else {
      ceph_opt = "name=" + id + ",secretfile=" + secret_file;
    }
    std::vector<std::string> opts;
    if (readonly) opts.push_back("ro");
    opts.push_back(ceph_opt);
    // The joined list need not keep the order of the pushes: a read-only mount ends up as
    // name=bob,secretfile=/etc/ceph/bob.secret,ro.
    opts = util::JoinMountOptions(mount_options, opts);
    // Monitors are joined by commas and followed by a colon and the path, as in m1,m2:/data.
    std::string source = fmt::format("{}:{}", fmt::join(mon, ","), path);
    if (auto st = mounter.Mount(source, dir, "ceph", opts); !st.ok()) {
      return base::Status(st.code(), fmt::format("CephFS: mount failed: {}", st.message()));
    }
    return base::OkStatus();
  }

  VolumeHost* host_;
  std::string vol_name_, pod_uid_;
};

class Plugin final : public PersistentVolumePlugin {
 public:
  bool CanSupport(const Spec& spec) const override { return GetVolumeSource(spec).ok(); }
  // Just the volume's name is known here, so the result serves to find the plug-in and tear down,
  // not to mount.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.CephFS.emplace();
    v.VolumeSource.CephFS->Path = volume_name;
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    return fmt::format("[{}]", fmt::join(src->ceph->Monitors, " "));
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Has to come before the pod is dereferenced for its namespace and UID below.
    if (auto st = util::CheckMounterPod(pod.get(), spec, "CephFS"); !st.ok()) return st;
    const auto& c = *src->ceph;
    std::string key;
    if (c.SecretRef) {
      auto secret = util::NodeOrAPISecrets(*host_)(pod->ObjectMeta.Namespace, c.SecretRef->Name);
      // Without an API client the node's copy was the only place to look:
      // what is missing is the client, not the secret.
      if (!secret.ok() && !host_->GetCorvClient()) return base::FailedPrecondition("Cannot get corv client");
      if (!secret.ok()) {
        return base::Status(secret.status().code(), fmt::format("Couldn't get secret {}/{} err: {}", pod->ObjectMeta.Namespace,
                                                                c.SecretRef->Name, secret.status().message()));
      }
      // Each entry overwrites the one before, so a secret with several entries yields the last one
      // visited. The log gets the entry's name, not its value.
      for (const auto& [k, v] : secret->Data) {
        UNICORV_V(1)("found ceph secret info: {}", k);
        key = v.data;
      }
    }
    auto v = std::make_unique<CephFSVolume>(host_, spec.Name(), pod->ObjectMeta.UID);
    v->mon = c.Monitors;
    v->id = c.User.empty() ? "admin" : c.User;
    // The path is made absolute: empty becomes / and data becomes /data.
    v->path = c.Path.empty() ? "/" : (c.Path.starts_with('/') ? c.Path : "/" + c.Path);
    // Relies on the id set above: user bob without a file of his own gets /etc/ceph/bob.secret.
    v->secret_file = c.SecretFile.empty() ? "/etc/ceph/" + v->id + ".secret" : c.SecretFile;
    v->secret = std::move(key);
    // Taken from the source's own flag; the read-only flag of a claim is not consulted.
    v->readonly = c.ReadOnly;
    v->mount_options = util::MountOptionFromSpec(spec);
    return std::unique_ptr<Mounter>(std::move(v));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    // Both strings become parts of the path to unmount, so they are checked before a volume object
    // is built from them.
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<CephFSVolume>(host_, volume_name, pod_uid));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}; }

 private:
  VolumeHost* host_ = nullptr;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() { return std::make_shared<Plugin>(); }

}  // namespace unicorv::pkg::volume::cephfs
