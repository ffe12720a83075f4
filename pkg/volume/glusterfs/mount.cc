/*
 * Mounts a GlusterFS volume on a pod's directory and takes it down again. NewMounter checks the
 * names, reads the endpoints object and fills a GlusterVolume; SetUp prepares the directory, then
 * tries the servers in order until one mounts. If none does, the end of the mount program's log is
 * added to the error and the directory is cleaned up. NewUnmounter builds the same type from two
 * names alone, as TearDown needs only the path they give.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/glusterfs/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::glusterfs {

namespace {

namespace fs = std::filesystem;

// plugin_ is a bare pointer, so the plug-in must outlive its mounters and unmounters. NewMounter
// fills the public fields; an unmounter leaves them at their defaults.
class GlusterVolume final : public Mounter, public Unmounter {
 public:
  GlusterVolume(Plugin* plugin, std::string vol_name, std::string pod_uid)
      : plugin_(plugin), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}

  std::string pod_name, path;
  std::optional<v1::Endpoints> hosts;
  bool read_only = false;
  std::vector<std::string> mount_options;

  std::string GetPath() const override {
    return plugin_->host()->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                            vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, false, false}; }
  base::Status CanMount() override { return util::RequireBinary(plugin_->runner(), "/sbin/mount.glusterfs"); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t>) override {
    mount::Interface* mounter = plugin_->host()->GetMounter();
    if (!mounter) return base::FailedPrecondition("GlusterFS volumes need the host's mounter");
    auto mounted = util::PrepareNetworkMountDir(*mounter, dir, "glusterfs:");
    if (!mounted.ok()) return mounted.status();
    // Already mounted: a repeated set-up ends here without a second mount.
    if (*mounted) return base::OkStatus();
    auto st = SetUpAtInternal(*mounter, dir);
    // The clean-up's own result is dropped, so the caller learns why the mount failed.
    if (!st.ok()) (void)util::UnmountPath(dir, *mounter);
    return st;
  }
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override { return util::TearDownWithHostMounter(plugin_->host(), dir); }

 private:
  base::Status SetUpAtInternal(mount::Interface& mounter, const std::string& dir) {
    std::vector<std::string> options;
    if (read_only) options.push_back("ro");
    std::string log_dir = (fs::path(plugin_->host()->GetPluginDir(kPluginName)) / vol_name_).string();
    // Made before any mount, since the mount program is told to write its log in here.
    if (auto st = volume::util::MakeDir0750(log_dir); !st.ok()) {
      return base::Internal(fmt::format("glusterfs: mkdir failed: {}", st.message()));
    }
    std::string log_file = (fs::path(log_dir) / (pod_name + "-glusterfs.log")).string();
    options.push_back("log-level=ERROR");
    options.push_back("log-file=" + log_file);
    if (!hosts) return base::FailedPrecondition("glusterfs: endpoint is nil");
    std::vector<std::string> addrs;
    for (const auto& subset : hosts->Subsets) {
      for (const auto& a : subset.Addresses) addrs.push_back(a.IP);
    }
    options.push_back(fmt::format("backup-volfile-servers={}", fmt::join(addrs, ":")));
    const std::vector<std::string> all = util::JoinMountOptions(mount_options, options);
    // Stays empty when there is no address to try; the error then says "<nil>".
    std::optional<base::Status> last;
    for (const auto& ip : addrs) {
      std::string source = ip + ":" + path;
      auto st = mounter.Mount(source, dir, "glusterfs", all);
      // The refusal is recognised by its text. The same server is asked again without the option;
      // a later server gets the full list first.
      if (!st.ok() && std::string_view(st.message()).find("Invalid option auto_unmount") != std::string_view::npos) {
        std::vector<std::string> without;
        for (const auto& o : all) {
          if (o != "auto_unmount") without.push_back(o);
        }
        st = mounter.Mount(source, dir, "glusterfs", without);
      }
      if (st.ok()) {
        base::LogInfo("glusterfs: successfully mounted {}", dir);
        return base::OkStatus();
      }
      // Only the last server's failure is reported, and it is the second try's if there was one.
      last = st;
    }
    std::string last_text = last ? std::string(last->message()) : "<nil>";
    auto log = ReadGlusterLog(log_file, pod_name);
    // A failed status carries the log's tail, or the reason the log could not be read; both go
    // into the message. OK means an empty log.
    if (!log.ok()) {
      return base::Internal(fmt::format(
          "glusterfs: mount failed: {} the following error information was pulled from the glusterfs log to help "
          "diagnose this issue: {}",
          last_text, log.message()));
    }
    return base::Internal(fmt::format("glusterfs: mount failed: {}", last_text));
  }

  Plugin* plugin_;
  std::string vol_name_, pod_uid_;
};

}  // namespace

base::Result<Source> GetVolumeSource(const Spec& spec) {
  // An inline volume uses its source's read-only flag; a persistent volume uses the spec's and
  // ignores the source's. The result points into `spec`, which must outlive it.
  if (spec.Volume && spec.Volume->VolumeSource.Glusterfs) {
    return Source{&*spec.Volume->VolumeSource.Glusterfs, spec.Volume->VolumeSource.Glusterfs->ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.Glusterfs) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.Glusterfs, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a GlusterFS volume type");
}

base::Status ReadGlusterLog(const std::string& path, const std::string& pod_name) {
  base::LogInfo("glusterfs: failure, now attempting to read the gluster log for pod {}", pod_name);
  if (path.empty()) return base::NotFound(fmt::format("glusterfs: log file does not exist for pod: {}", pod_name));
  std::ifstream in(path);
  if (!in) return base::NotFound(fmt::format("glusterfs: could not open log file for pod: {}", pod_name));
  std::string prev, last, line;
  int lines = 0;
  while (std::getline(in, line)) {
    // A line over 65536 bytes ends the reading, and the tail is then taken from the lines before
    // it.
    if (line.size() > 64 * 1024) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Keeps a window of two lines, each with its newline in front. For "a\nb\nc\n" it ends with
    // "\nb" and "\nc", which give "\nb\nc\n"; after a single line prev is still empty.
    prev = std::move(last);
    last = "\n" + line;
    ++lines;
  }
  if (lines == 0) return base::OkStatus();
  return base::Internal(prev + last + "\n");
}

bool Plugin::CanSupport(const Spec& spec) const {
  // Rejects only a source of another type, so a spec with neither volume passes here and fails
  // later in GetVolumeSource.
  if (spec.PersistentVolume && !spec.PersistentVolume->Spec.PersistentVolumeSource.Glusterfs) return false;
  if (spec.Volume && !spec.Volume->VolumeSource.Glusterfs) return false;
  return true;
}

base::Result<Spec> Plugin::ConstructVolumeSpec(const std::string& volume_name, const std::string&) const {
  v1::Volume v;
  v.Name = volume_name;
  // The name stands in for both the endpoints name and the path, so GetVolumeName of the result
  // for "v" is "v:v".
  v.VolumeSource.Glusterfs = v1::GlusterfsVolumeSource{volume_name, volume_name, false};
  return NewSpecFromVolume(v);
}

base::Result<std::string> Plugin::GetVolumeName(const Spec& spec) const {
  auto src = GetVolumeSource(spec);
  if (!src.ok()) return src.status();
  return fmt::format("{}:{}", src->gluster->EndpointsName, src->gluster->Path);
}

base::Result<std::unique_ptr<Mounter>> Plugin::NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                          const VolumeOptions&) {
  auto src = GetVolumeSource(spec);
  if (!src.ok()) return src.status();
  if (auto st = util::CheckMounterPod(pod.get(), spec, "GlusterFS"); !st.ok()) return st;
  // The pod's name becomes part of the log file's name, so it must be a single path element.
  if (auto st = util::ValidatePathElement("pod name", pod->ObjectMeta.Name); !st.ok()) return st;
  auto client = host_->GetCorvClient();
  if (!client) return base::FailedPrecondition("glusterfs: failed to get corv client to initialize mounter");
  // Looked up in the pod's own namespace and kept in the mounter; later changes to the object do
  // not reach it.
  auto [ep, err] = client->CoreV1()->Endpoints(pod->ObjectMeta.Namespace).Get(src->gluster->EndpointsName, {});
  if (!err.IsNull()) {
    base::LogError("glusterfs: failed to get endpoints {}[{}]", src->gluster->EndpointsName, err.Text());
    return err.ToStatus();
  }
  UNICORV_V(1)("glusterfs: endpoints {}", ep.ObjectMeta.Name);
  auto v = std::make_unique<GlusterVolume>(this, spec.Name(), pod->ObjectMeta.UID);
  v->pod_name = pod->ObjectMeta.Name;
  v->hosts = std::move(ep);
  v->path = src->gluster->Path;
  v->read_only = src->read_only;
  v->mount_options = util::MountOptionFromSpec(spec);
  return std::unique_ptr<Mounter>(std::move(v));
}

base::Result<std::unique_ptr<Unmounter>> Plugin::NewUnmounter(const std::string& volume_name,
                                                              const std::string& pod_uid) {
  // Both names become parts of the path that TearDown works on, so they are checked before the
  // object exists.
  if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
  return std::unique_ptr<Unmounter>(std::make_unique<GlusterVolume>(this, volume_name, pod_uid));
}

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::shared_ptr<pkg::util::exec::Interface> runner) {
  // A null runner is replaced here because CanMount uses it to look for the mount program.
  if (!runner) runner = std::shared_ptr<pkg::util::exec::Interface>(pkg::util::exec::New());
  return std::make_shared<Plugin>(std::move(runner));
}

}  // namespace unicorv::pkg::volume::glusterfs
