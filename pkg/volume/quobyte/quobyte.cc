/*
 * Mounts, provisions and deletes Quobyte volumes for pods through one mount per node, under which
 * each volume appears as a directory named from user, group and volume. The plugin object makes
 * the mounters, unmounters, provisioners and deleters; they keep a plain pointer to it and reach
 * the host through it, so it must outlive them and Init must have run before they are used. Set-up
 * first makes sure the node-wide mount exists, under a mutex held by the plugin, and then adds a
 * bind mount for a pod that wants read-only access. Teardown undoes only that per-pod part.
 * Provisioning and deletion talk to the API servers instead, with credentials looked up from the
 * storage class parameters.
 */
#include "pkg/volume/quobyte/quobyte.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/quobyte/api.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::quobyte {

namespace {

namespace fs = std::filesystem;

// Borrows from the Spec it was read from: q points into that Spec and must not outlive it.
struct Source {
  const v1::QuobyteVolumeSource* q;
  bool read_only;
};

// An inline volume wins if both sources are set. The read-only flag has two origins: an inline
// volume uses the flag in its own source, while a persistent volume uses the Spec's ReadOnly and
// ignores the one in its source.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.Quobyte) {
    return Source{&*spec.Volume->VolumeSource.Quobyte, spec.Volume->VolumeSource.Quobyte->ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.Quobyte) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.Quobyte, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a Quobyte volume type");
}

// A user, group or volume name is one element of "<user>#<group>@<volume>".
base::Status ValidateNamePart(const std::string& what, const std::string& part) {
  // VolumeDir joins these parts into a single path element. A slash would break that: volume "a/b"
  // would name a directory two levels down, and a user starting with "/" would make the right side
  // absolute, so the path join would drop the plugin directory altogether. An empty part passes;
  // VolumeDir fills in a user or group that is missing.
  if (part.find('/') != std::string::npos || part.find('\0') != std::string::npos || part == "..") {
    return base::InvalidArgument(fmt::format("quobyte: invalid {} {}", what, base::strings::Quote(part)));
  }
  return base::OkStatus();
}

// path.Clean of the registry text, then one "/".
std::string CorrectTrailingSlash(const std::string& registry) {
  // Repeated slashes collapse first, so "host:7861" and "host:7861//" both end up as "host:7861/".
  std::string clean = fs::path(registry).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = ".";
  return clean + "/";
}

base::Result<bool> PluginDirIsMounted(mount::Interface* mounter, const std::string& dir) {
  // No mounter reads as not mounted. CanSupport then falls back to looking for the mount helper,
  // and SetUpAt refuses with its own error.
  if (!mounter) return false;
  auto mps = mounter->List();
  if (!mps.ok()) return mps.status();
  for (const auto& mp : *mps) {
    if (mp.Type.starts_with("quobyte")) continue;
    if (mp.Path == dir) {
      UNICORV_V(4)("quobyte: found mountpoint {} in /proc/mounts", mp.Path);
      return true;
    }
  }
  return false;
}

class Plugin;

// Serves as both mounter and unmounter. NewQuobyteMounter fills in the source fields; NewUnmounter
// knows only the volume name and pod UID, so the fields below keep their defaults there and
// teardown must not depend on them.
class QuobyteVolume final : public Mounter, public Unmounter {
 public:
  QuobyteVolume(Plugin* plugin, std::string vol_name, std::string pod_uid)
      : plugin_(plugin), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}

  std::string user, group, volume, registry;
  bool read_only = false;
  // Set only by NewQuobyteMounter; it keeps an unmounter from choosing its path by a read_only
  // value it was never given.
  bool is_mounter = false;
  std::vector<std::string> mount_options;

  std::string PluginDir() const;
  std::string VolumeDir() const {
    // With user and group empty and volume "v1" the last element is "root#nfsnobody@v1". The name
    // must stay one path element, which ValidateNamePart ensures before a mounter is built.
    return fs::path(PluginDir()) / fmt::format("{}#{}@{}", user.empty() ? "root" : user, group.empty() ? "nfsnobody" : group, volume);
  }
  std::string PodDir() const;
  // A read-only mounter hands out the pod's bind mount, since the node-wide mount beneath it is
  // writable. A read-write one points straight into the node-wide mount, and no pod directory is
  // mounted for it.
  std::string GetPath() const override { return is_mounter && read_only ? PodDir() : VolumeDir(); }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, false, false}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t>) override;
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t>) override;
  base::Status TearDown() override { return TearDownAt(PodDir()); }
  // Only a pod's own read-only bind is undone; nothing inside the node-wide
  // mount is ever removed.
  base::Status TearDownAt(const std::string& dir) override;

 private:
  Plugin* plugin_;
  std::string vol_name_, pod_uid_;
};

class Plugin final : public PersistentVolumePlugin, public ProvisionableVolumePlugin, public DeletableVolumePlugin {
 public:
  explicit Plugin(std::shared_ptr<pkg::util::exec::Interface> runner) : runner_(std::move(runner)) {}

  VolumeHost* host() const { return host_; }
  std::string PluginDir() const {
    return host_->GetPluginDir(pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName));
  }
  // Guards the check-then-mount sequence on the node-wide directory. It lives here because the
  // volumes that share that mount are separate objects with the plugin in common.
  base::Mutex& setup_mu() { return setup_mu_; }

  bool CanSupport(const Spec& spec) const override {
    // These two tests reject only a source of another kind. A spec with neither source gets past
    // them, fails in NewQuobyteMounter, and is then decided by the helper probe below.
    if (spec.PersistentVolume && !spec.PersistentVolume->Spec.PersistentVolumeSource.Quobyte) return false;
    if (spec.Volume && !spec.Volume->VolumeSource.Quobyte) return false;
    auto m = NewQuobyteMounter(spec, nullptr, true);
    if (!m.ok()) {
      UNICORV_V(4)("quobyte: Error: {}", m.status().message());
    } else {
      // A mount already in place settles the question without running a command. An error while
      // listing mounts is treated like no mount and leads to the probe.
      auto mounted = PluginDirIsMounted(host_->GetMounter(), PluginDir());
      if (mounted.ok() && *mounted) {
        UNICORV_V(4)("quobyte: can support");
        return true;
      }
    }
    // ls serves as an existence test: it fails if the mount helper is not on the node, and the
    // volume is then not supported.
    auto out = runner_->Command("ls", {"/sbin/mount.quobyte"})->CombinedOutput();
    if (!out.err.ok()) return false;
    UNICORV_V(4)("quobyte: can support: {}", out.bytes);
    return true;
  }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.Quobyte.emplace();
    // The name is the one thing known here, so it serves as both the pod volume's name and the
    // Quobyte volume. Registry, user and group stay at their defaults.
    v.VolumeSource.Quobyte->Volume = volume_name;
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Joins registry and volume, as in "host:7861:vol". User and group are left out, so specs that
    // differ only in those get the same name.
    return fmt::format("{}:{}", src->q->Registry, src->q->Volume);
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  // Shared by NewMounter, CanSupport and NewDeleter, so all of them refuse the same names. The
  // last two pass no pod, which leaves the pod UID empty: such an object is good for VolumeDir but
  // not for PodDir or SetUp.
  base::Result<std::unique_ptr<QuobyteVolume>> NewQuobyteMounter(const Spec& spec, const v1::Pod* pod,
                                                                 bool with_options) const {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    for (auto [what, part] : {std::pair{"user", &src->q->User}, {"group", &src->q->Group}, {"volume", &src->q->Volume}}) {
      if (auto st = ValidateNamePart(what, *part); !st.ok()) return st;
    }
    // The cast is needed because CanSupport is const while a volume keeps a mutable plugin
    // pointer, through which SetUp locks the mutex.
    auto v = std::make_unique<QuobyteVolume>(const_cast<Plugin*>(this), spec.Name(), pod ? pod->ObjectMeta.UID : "");
    v->user = src->q->User;
    v->group = src->q->Group;
    v->volume = src->q->Volume;
    v->registry = src->q->Registry;
    v->read_only = src->read_only;
    v->is_mounter = true;
    if (with_options) v->mount_options = util::MountOptionFromSpec(spec);
    return v;
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    if (auto st = util::CheckMounterPod(pod.get(), spec, "quobyte"); !st.ok()) return st;
    auto m = NewQuobyteMounter(spec, pod.get(), true);
    if (!m.ok()) return m.status();
    return std::unique_ptr<Mounter>(std::move(*m));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<QuobyteVolume>(this, volume_name, pod_uid));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}; }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override;

 private:
  std::shared_ptr<pkg::util::exec::Interface> runner_;
  VolumeHost* host_ = nullptr;
  base::Mutex setup_mu_;
};

std::string QuobyteVolume::PluginDir() const { return plugin_->PluginDir(); }
std::string QuobyteVolume::PodDir() const {
  return plugin_->host()->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                          vol_name_);
}

base::Status QuobyteVolume::SetUp(std::optional<int64_t> fs_group) {
  {
    // Set-ups of all Quobyte volumes meet at the one node-wide mount.
    base::MutexLock l(plugin_->setup_mu());
    // The target is the plugin directory, not the pod's. The lock must span both the mount check
    // and the mount in SetUpAt, which takes no lock itself; otherwise two pods starting together
    // could both find nothing mounted and mount twice. It is released before the bind step, which
    // touches only this pod's directory.
    if (auto st = SetUpAt(PluginDir(), fs_group); !st.ok()) return st;
  }
  // A read-write pod is done here, because GetPath leads it into the node-wide mount.
  if (!read_only) return base::OkStatus();
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::FailedPrecondition("quobyte volumes need the host's mounter");
  auto mounted = util::PrepareNetworkMountDir(*mounter, PodDir(), "quobyte:");
  if (!mounted.ok()) return mounted.status();
  // The bind is already there from an earlier set-up, so repeating SetUp does not stack a second
  // one.
  if (*mounted) return base::OkStatus();
  // Binds the volume's directory from the node-wide mount, so that mount must be up first.
  // Read-only is enforced here, per pod, and other pods keep write access to the same volume.
  if (auto st = mounter->Mount(VolumeDir(), PodDir(), "", {"bind", "ro"}); !st.ok()) {
    util::CleanUpFailedMount(*mounter, PodDir());
    return base::Status(st.code(), fmt::format("quobyte: mount failed: {}", st.message()));
  }
  return base::OkStatus();
}

base::Status QuobyteVolume::SetUpAt(const std::string& dir, std::optional<int64_t>) {
  mount::Interface* mounter = plugin_->host()->GetMounter();
  auto mounted = PluginDirIsMounted(mounter, dir);
  if (!mounted.ok()) return mounted.status();
  // A set-up that finds the mount in place stops here, without using its own registry or mount
  // options; those of the volume that made the mount stay in force.
  if (*mounted) return base::OkStatus();
  if (!mounter) return base::FailedPrecondition("quobyte volumes need the host's mounter");
  (void)volume::util::MakeDir0750(dir);
  // The node-wide mount serves every pod: it is never read-only.
  auto options = util::JoinMountOptions(mount_options, {});
  if (auto st = mounter->Mount(CorrectTrailingSlash(registry), dir, "quobyte", options); !st.ok()) {
    return base::Status(st.code(), fmt::format("quobyte: mount failed: {}", st.message()));
  }
  UNICORV_V(4)("quobyte: mount set up: {}", dir);
  return base::OkStatus();
}

base::Status QuobyteVolume::TearDownAt(const std::string& dir) {
  const std::string plugin_dir = PluginDir();
  // The comparison is on text, and the added slash keeps siblings apart: with plugin directory
  // "/p/q", both "/p/q" and "/p/q/v" are left alone, while "/p/qx" goes on to be unmounted.
  // Unmounting the shared directory would take the volume away from every other pod on the node.
  if (dir == plugin_dir || dir.starts_with(plugin_dir + "/")) return base::OkStatus();
  mount::Interface* mounter = plugin_->host()->GetMounter();
  if (!mounter) return base::OkStatus();
  return util::UnmountPath(dir, *mounter);
}

struct APIConfig {
  std::string user, password, server;
};

// Provision and Delete both use this, so creation and deletion read their server and credentials
// by the same rules. Parameters it does not know are ignored here; Provision rejects them in its
// own loop.
base::Result<APIConfig> ParseAPIConfig(VolumeHost* host, const std::map<std::string, std::string>& params) {
  std::string secret_name, secret_ns = "default", server;
  for (const auto& [k, v] : params) {
    // Keys match in any letter case. If two keys differ only in case, the later one in map order
    // wins, and capitals sort first: "quobyteAPIServer" overrides "QuobyteAPIServer".
    std::string key = base::strings::ToLower(k);
    if (key == "adminsecretname") secret_name = v;
    if (key == "adminsecretnamespace") secret_ns = v;
    if (key == "quobyteapiserver") server = v;
  }
  if (server.empty()) {
    return base::InvalidArgument(
        "Quoybte API server missing or malformed: must be a http(s)://host:port pair or multiple pairs separated by "
        "commas");
  }
  auto secret = util::GetSecretForPV(secret_ns, secret_name, kPluginName, host->GetCorvClient());
  if (!secret.ok()) return secret.status();
  APIConfig cfg;
  cfg.server = server;
  // Both entries must be present in the secret, but an empty value is accepted. The errors name
  // the secret's namespace and name, never its contents.
  auto u = secret->find("user");
  if (u == secret->end()) return base::InvalidArgument(fmt::format("Missing \"user\" in secret {}/{}", secret_ns, secret_name));
  cfg.user = u->second;
  auto p = secret->find("password");
  if (p == secret->end()) return base::InvalidArgument(fmt::format("Missing \"password\" in secret {}/{}", secret_ns, secret_name));
  cfg.password = p->second;
  return cfg;
}

class QuobyteProvisioner final : public Provisioner {
 public:
  QuobyteProvisioner(Plugin* plugin, VolumeOptions options) : plugin_(plugin), options_(std::move(options)) {}
  // Everything that can be refused is checked before CreateVolume, so a bad claim or parameter
  // leaves no volume behind on the server.
  base::Result<v1::PersistentVolume> Provision() override {
    const auto& claim = *options_.PVC;
    UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(plugin_->GetAccessModes(), claim.Spec.AccessModes));
    if (claim.Spec.Selector) return base::InvalidArgument("claim Selector is not supported");
    std::string config = "BASE", tenant = "DEFAULT", registry, user, group;
    auto api = ParseAPIConfig(plugin_->host(), options_.Parameters);
    if (!api.ok()) return api.status();
    for (const auto& [k, v] : options_.Parameters) {
      std::string key = base::strings::ToLower(k);
      if (key == "registry") {
        registry = v;
      } else if (key == "user") {
        user = v;
      } else if (key == "group") {
        group = v;
      } else if (key == "quobytetenant") {
        tenant = v;
      } else if (key == "quobyteconfig") {
        // The three keys named next were already consumed by ParseAPIConfig and are listed only so
        // that they are not refused. A new parameter has to be added to this chain even if it is
        // read elsewhere.
        config = v;
      } else if (key != "adminsecretname" && key != "adminsecretnamespace" && key != "quobyteapiserver") {
        return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(k), kPluginName));
      }
    }
    if (!ValidateRegistry(registry)) {
      return base::InvalidArgument(
          "Quoybte registry missing or malformed: must be a host:port pair or multiple pairs separated by commas");
    }
    // NewQuobyteMounter applies the same check. Without it here, a volume could be created that no
    // mounter would later accept.
    for (auto [what, part] : {std::pair{"user", &user}, {"group", &group}}) {
      if (auto st = ValidateNamePart(what, *part); !st.ok()) return st;
    }
    // A fresh UUID gives each attempt its own name, so a repeated Provision does not collide with
    // an earlier volume.
    std::string volume = fmt::format("corvane-dynamic-pvc-{}", machinery::util::uuid::NewUUID());
    int64_t bytes = 0;
    if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
      bytes = it->second.Value();
    }
    // The size goes only into the capacity of the persistent volume below; the create request has
    // no field for it.
    int64_t gib = util::RoundUpToGiB(bytes);
    QuobyteClient client(api->server, api->user, api->password);
    // The values follow the declaration order of CreateVolumeRequest: name, user, group,
    // configuration, tenant. All are strings, so the compiler would not notice a swap. The
    // returned UUID is not kept, since deletion resolves the name again.
    auto created = client.CreateVolume({volume, user, group, config, tenant});
    if (!created.ok()) return created.status();
    UNICORV_V(4)("Created Quobyte volume {}", volume);
    v1::PersistentVolume pv;
    pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "quobyte-dynamic-provisioner";
    // The registry, user and group are recorded so that mounters can rebuild the same directory
    // name. The false is the source's read-only flag.
    pv.Spec.PersistentVolumeSource.Quobyte = v1::QuobyteVolumeSource{registry, volume, false, user, group};
    pv.Spec.PersistentVolumeReclaimPolicy = options_.PersistentVolumeReclaimPolicy;
    // A claim that names no access modes gets all those the plugin supports.
    pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? plugin_->GetAccessModes() : claim.Spec.AccessModes;
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", gib));
    return pv;
  }

 private:
  Plugin* plugin_;
  VolumeOptions options_;
};

class QuobyteDeleter final : public Deleter {
 public:
  QuobyteDeleter(Plugin* plugin, std::shared_ptr<const v1::PersistentVolume> pv, std::string path)
      : plugin_(plugin), pv_(std::move(pv)), path_(std::move(path)) {}
  // The volume's directory inside the node-wide mount, as a mounter's.
  std::string GetPath() const override { return path_; }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override {
    // The persistent volume holds no API server or credentials, so its storage class must still be
    // found when the volume is deleted. If that lookup fails, nothing is deleted and the error is
    // returned.
    auto cls = util::GetClassForVolume(plugin_->host()->GetCorvClient(), *pv_);
    if (!cls.ok()) return cls.status();
    auto api = ParseAPIConfig(plugin_->host(), cls->Parameters.value_or(std::map<std::string, std::string>{}));
    if (!api.ok()) return api.status();
    QuobyteClient client(api->server, api->user, api->password);
    // Reading the Quobyte source without a check relies on NewDeleter, which refuses a persistent
    // volume that lacks one.
    return client.DeleteVolumeByName(pv_->Spec.PersistentVolumeSource.Quobyte->Volume, "");
  }

 private:
  Plugin* plugin_;
  std::shared_ptr<const v1::PersistentVolume> pv_;
  std::string path_;
};

base::Result<std::unique_ptr<Provisioner>> Plugin::NewProvisioner(const VolumeOptions& options) {
  // Provision dereferences the claim without a check of its own.
  if (!options.PVC) return base::InvalidArgument("quobyte: provisioning needs a claim");
  return std::unique_ptr<Provisioner>(std::make_unique<QuobyteProvisioner>(this, options));
}

base::Result<std::unique_ptr<Deleter>> Plugin::NewDeleter(const Spec& spec) {
  if (spec.PersistentVolume && !spec.PersistentVolume->Spec.PersistentVolumeSource.Quobyte) {
    return base::InvalidArgument("spec.PersistentVolumeSource.Spec.Quobyte is nil");
  }
  auto src = GetVolumeSource(spec);
  if (!src.ok()) return src.status();
  // An inline volume passes GetVolumeSource but has no persistent volume to delete, so it is
  // refused here.
  if (!spec.PersistentVolume) return base::InvalidArgument("spec.PersistentVolumeSource.Spec.Quobyte is nil");
  // Built as a mounter is: the same names refused, the same path.
  auto m = NewQuobyteMounter(spec, nullptr, false);
  if (!m.ok()) return m.status();
  return std::unique_ptr<Deleter>(std::make_unique<QuobyteDeleter>(this, spec.PersistentVolume, (*m)->VolumeDir()));
}

}  // namespace

// One bad entry refuses the whole list. Provision calls this before creating a volume; mounting an
// existing spec does not repeat the check.
bool ValidateRegistry(const std::string& registry) {
  if (registry.empty()) return false;
  // Each entry is host:port as the standard splitting takes it: one colon,
  // or "[v6]:port", and no stray bracket anywhere; the port may be empty.
  for (auto hp : base::strings::Split(registry, ',')) {
    if (!machinery::util::net::SplitHostPort(hp).ok()) return false;
  }
  return true;
}

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::shared_ptr<pkg::util::exec::Interface> runner) {
  // CanSupport uses the runner without a null check, so a missing one is replaced here.
  if (!runner) runner = std::shared_ptr<pkg::util::exec::Interface>(pkg::util::exec::New());
  return std::make_shared<Plugin>(std::move(runner));
}

}  // namespace unicorv::pkg::volume::quobyte
