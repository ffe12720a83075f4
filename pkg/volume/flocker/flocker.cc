/*
 * Mounts Flocker datasets into pods, and creates and deletes them for persistent volumes.
 * ProbeVolumePlugin makes the Plugin, whose New methods check their input and hand out a
 * FlockerVolume, FlockerProvisioner or FlockerDeleter. To mount, a FlockerVolume resolves the
 * dataset's UUID, has the control service move the dataset to this node if it is elsewhere, then
 * bind-mounts its directory under /flocker. Each of these objects that needs the service builds
 * its own ControlClient from the environment. Init must come before they are made, as it sets the
 * host they are given.
 */
#include "pkg/volume/flocker/flocker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdlib>
#include <random>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/flocker/control_client.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::flocker {

namespace {

constexpr auto kMoveTimeout = std::chrono::seconds(120);
constexpr auto kMoveTick = std::chrono::seconds(5);

// `f` is borrowed from the Spec given to GetVolumeSource, so it must not outlive that Spec's
// volume; NewMounter and NewDeleter copy what they keep.
struct Source {
  const v1::FlockerVolumeSource* f;
  bool read_only;
};

// An inline volume is looked at first, then a persistent one; read_only comes from the Spec itself
// in both cases. CanSupport is just the success of this call.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.Flocker) return Source{&*spec.Volume->VolumeSource.Flocker, spec.ReadOnly};
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.Flocker) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.Flocker, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a Flocker volume type");
}

// Starts from the defaults in ControlSettings and lets the environment replace them one by one. An
// empty variable counts as unset.
base::Result<ControlSettings> Settings(const EnvLookup& getenv) {
  ControlSettings s;
  if (auto v = getenv("FLOCKER_CONTROL_SERVICE_HOST"); !v.empty()) s.host = v;
  if (auto v = getenv("FLOCKER_CONTROL_SERVICE_PORT"); !v.empty()) {
    auto port = base::strings::ParseDecimalInt(v);
    // The range is tested before the cast, which would otherwise change the number: "9999999999"
    // is above INT_MAX and is refused instead of turning into some other port.
    if (!port || *port < INT_MIN || *port > INT_MAX) {
      return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(v)));
    }
    s.port = static_cast<int>(*port);
  }
  if (auto v = getenv("FLOCKER_CONTROL_SERVICE_CA_FILE"); !v.empty()) s.ca_file = v;
  if (auto v = getenv("FLOCKER_CONTROL_SERVICE_CLIENT_KEY_FILE"); !v.empty()) s.key_file = v;
  if (auto v = getenv("FLOCKER_CONTROL_SERVICE_CLIENT_CERT_FILE"); !v.empty()) s.cert_file = v;
  // Checking the files here gives an error that names the unreadable one, before a client is built
  // on them.
  for (const auto* f : {&s.ca_file, &s.key_file, &s.cert_file}) {
    if (::access(f->c_str(), R_OK) != 0) return base::ErrnoStatus(errno, "open " + *f);
  }
  return s;
}

class Plugin;

// Reads the environment and checks the files again on each call. `client_ip` matters only to
// GetPrimaryUUID, so the provisioner and the deleter, which don't call it, pass an empty one.
base::Result<std::unique_ptr<ControlClient>> NewClient(const EnvLookup& getenv, const std::string& client_ip) {
  auto s = Settings(getenv);
  if (!s.ok()) return s.status();
  return std::make_unique<ControlClient>(*s, client_ip);
}

// A dataset's directory is "/flocker/<UUID>": the UUID must be one path
// element below it, whether the source or the control service named it
// ("." would name the directory of every dataset).
base::Status ValidateDatasetUUID(const std::string& uuid) {
  // A slash is refused, so "a/b" fails. Emptiness is tested apart, by SetUpAt and Delete, because
  // NewMounter also calls this for a source that gives only a dataset name.
  if (!util::ValidatePathNoBacksteps(uuid).ok() || uuid.find('/') != std::string::npos || uuid == ".") {
    return base::InvalidArgument(fmt::format("flocker: invalid dataset UUID {}", base::strings::Quote(uuid)));
  }
  return base::OkStatus();
}

// The directory a dataset lives in on its primary node.
std::string GlobalFlockerPath(const std::string& uuid) { return "/flocker/" + uuid; }

// A UUID in the source wins and costs no request; the name is looked up only without one. The
// lookup can succeed with an empty UUID, which both callers refuse.
base::Result<std::string> DatasetUUID(ControlClient& client, const std::string& name, const std::string& uuid) {
  if (!uuid.empty()) return uuid;
  return client.GetDatasetID(name);
}

// Serves as mounter and as unmounter. Both sides derive the same directory from the pod UID and
// volume name, so an unmounter needs nothing from the mounter that came before. NewUnmounter
// leaves the dataset fields empty, which is enough because tear-down uses only the directory. The
// client is made on the first SetUpAt, so unmounting works without the control service's settings.
class FlockerVolume final : public Mounter, public Unmounter {
 public:
  FlockerVolume(VolumeHost* host, EnvLookup getenv, base::clock::Clock* clock, std::string vol_name,
                std::string pod_uid)
      : host_(host),
        getenv_(std::move(getenv)),
        clock_(clock),
        vol_name_(std::move(vol_name)),
        pod_uid_(std::move(pod_uid)) {}

  std::string dataset_name, dataset_uuid;
  bool read_only = false;

  std::string GetPath() const override {
    return host_->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsStatFS(GetPath()).GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, false, false}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }

  // The order matters: the dataset must be on this node before its directory can be bind-mounted,
  // and the UUID must be validated before it becomes part of a host path. A repeated call asks the
  // service again but stops at the mount check if `dir` is already mounted.
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("flocker volumes need the host's mounter");
    if (!client_) {
      auto ip = host_->GetHostIP();
      if (!ip.ok()) return ip.status();
      auto c = NewClient(getenv_, *ip);
      if (!c.ok()) return c.status();
      client_ = std::move(*c);
    }
    auto uuid = DatasetUUID(*client_, dataset_name, dataset_uuid);
    // Failures are folded back into `uuid`, so that a failed lookup, an empty UUID and an invalid
    // one all leave through the one message below.
    if (uuid.ok() && uuid->empty()) uuid = base::InvalidArgument("flocker: the control service named no dataset UUID");
    if (uuid.ok()) {
      if (auto st = ValidateDatasetUUID(*uuid); !st.ok()) uuid = st;
    }
    if (!uuid.ok()) {
      return base::Status(uuid.status().code(),
                          fmt::format("The datasetUUID for volume with datasetName='{}' can not be found using flocker: {}",
                                      dataset_name, uuid.status().message()));
    }
    auto state = client_->GetDatasetState(*uuid);
    if (!state.ok()) {
      return base::Status(state.status().code(),
                          fmt::format("The datasetState for volume with datasetUUID='{}' could not determinted uusing "
                                      "flocker: {}",
                                      *uuid, state.status().message()));
    }
    auto me = client_->GetPrimaryUUID();
    if (!me.ok()) return me.status();
    // The dataset's directory is on its primary node. If the state says "n1" and this node is
    // "n2", the service is asked to make "n2" the primary, and the mount waits until the state
    // says so. A dataset with no primary differs from "n2" too and takes the same path.
    if (state->primary != *me) {
      if (auto st = UpdateDatasetPrimary(*uuid, *me); !st.ok()) return st;
      if (!client_->GetDatasetState(*uuid).ok()) {
        return base::Internal(fmt::format("The volume with datasetUUID='{}' migrated unsuccessfully.", *uuid));
      }
    }
    auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
    UNICORV_V(4)("flockerVolume set up: {} {} {}, datasetUUID {} readOnly {}", dir, not_mnt.ok() && !*not_mnt,
                 not_mnt.ok() ? "<nil>" : std::string(not_mnt.status().message()), *uuid, read_only);
    // NotFound is the normal case on a first set-up, as `dir` is only created further down. Other
    // errors stop here, since mounting without knowing what is at `dir` could stack a second mount
    // on it.
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
      base::LogError("cannot validate mount point: {} {}", dir, not_mnt.status().message());
      return not_mnt.status();
    }
    // Already mounted: nothing is mounted again and ownership is left as it is.
    if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
    if (auto st = util::MakeDir0750(dir); !st.ok()) {
      base::LogError("mkdir failed on disk {} ({})", dir, st.message());
      return st;
    }
    std::vector<std::string> options{"bind"};
    if (read_only) options.push_back("ro");
    UNICORV_V(4)("attempting to mount {}", dir);
    // The mount's own error is returned whatever the clean-up does; the clean-up's result decides
    // only whether this line is logged.
    if (auto st = mounter->Mount(GlobalFlockerPath(*uuid), dir, "", options); !st.ok()) {
      if (util::CleanUpFailedMount(*mounter, dir, {"isLikelyNotMountPoint check failed: ", "failed to unmount: "})) {
        base::LogError("mount of disk {} failed: {}", dir, st.message());
      }
      return st;
    }
    // Skipped for a read-only mount. The result is dropped on purpose, so the volume counts as set
    // up even if the ownership could not be changed.
    if (!read_only) (void)util::SetVolumeOwnership(*this, fs_group);
    UNICORV_V(4)("successfully mounted {}", dir);
    return base::OkStatus();
  }
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override { return util::TearDownWithHostMounter(host_, dir); }

 private:
  // Asks for the move, then polls the state until `primary` is reported. The deadline is set after
  // the request returns, so the time that request took is not counted. Expects client_ to be set,
  // as SetUpAt has done.
  base::Status UpdateDatasetPrimary(const std::string& uuid, const std::string& primary) {
    if (auto st = client_->UpdatePrimaryForDataset(primary, uuid); !st.ok()) return st;
    const auto deadline = clock_->SteadyNow() + kMoveTimeout;
    std::string last_err = "<nil>";
    while (true) {
      auto s = client_->GetDatasetState(uuid);
      if (s.ok() && s->primary == primary) return base::OkStatus();
      // A failed poll does not end the wait; its message is kept for the time-out error. "<nil>"
      // there means that the last poll worked but still showed another primary.
      last_err = s.ok() ? "<nil>" : std::string(s.status().message());
      const auto now = clock_->SteadyNow();
      // Another tick is taken only if it ends by the deadline. With instant answers, polls run at
      // 0, 5 and so on: at 115 s, 115 + 5 is not above 120, so one more poll follows at 120 s and
      // then the wait fails. If slow answers put the clock at 117 s, 122 is above 120: the last 3
      // s are slept out and the call fails without another poll.
      if (now + kMoveTick > deadline) {
        if (now < deadline) clock_->Sleep(deadline - now);
        return base::DeadlineExceeded(fmt::format("Timed out waiting for the datasetUUID: '{}' to be moved to the primary: '{}'\n{}",
                                                  uuid, primary, last_err));
      }
      clock_->Sleep(kMoveTick);
    }
  }

  VolumeHost* host_;
  EnvLookup getenv_;
  base::clock::Clock* clock_;
  std::string vol_name_, pod_uid_;
  std::unique_ptr<ControlClient> client_;
};

// Guards the generator, which changes its state on each draw and is shared by all provisioners.
// The returned reference must be used while the lock is still held.
base::Mutex rand_mu;
std::mt19937_64& Rand() REQUIRES(rand_mu) {
  static std::mt19937_64 r(std::random_device{}());
  return r;
}

// The provisioners and deleters it makes keep a plain pointer back to it for the environment
// lookup, so it must outlive them. host_ is null until Init.
class Plugin final : public PersistentVolumePlugin, public ProvisionableVolumePlugin, public DeletableVolumePlugin {
 public:
  Plugin(EnvLookup getenv, base::clock::Clock* clock) : getenv_(std::move(getenv)), clock_(clock) {}

  bool CanSupport(const Spec& spec) const override { return GetVolumeSource(spec).ok(); }
  // Only the volume's name is at hand here, so it stands as the dataset name and the UUID stays
  // empty; the path argument is ignored.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.Flocker = v1::FlockerVolumeSource{volume_name, ""};
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    return src->f->DatasetName;
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    if (auto st = util::CheckMounterPod(pod.get(), spec, "flocker"); !st.ok()) return st;
    // Refuses a bad UUID from the source early. One that is found by name is not known yet and is
    // checked in SetUpAt.
    if (auto st = ValidateDatasetUUID(src->f->DatasetUUID); !st.ok()) return st;
    auto v = std::make_unique<FlockerVolume>(host_, getenv_, clock_, spec.Name(), pod->ObjectMeta.UID);
    v->dataset_name = src->f->DatasetName;
    v->dataset_uuid = src->f->DatasetUUID;
    v->read_only = src->read_only;
    return std::unique_ptr<Mounter>(std::move(v));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    // Both names become parts of the directory to unmount, so they are checked before an object
    // can build a path from them.
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<FlockerVolume>(host_, getenv_, clock_, volume_name, pod_uid));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce"}; }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override;

  const EnvLookup& getenv() const { return getenv_; }

 private:
  EnvLookup getenv_;
  base::clock::Clock* clock_;
  VolumeHost* host_ = nullptr;
};

class FlockerProvisioner final : public Provisioner {
 public:
  FlockerProvisioner(Plugin* plugin, VolumeOptions options) : plugin_(plugin), options_(std::move(options)) {}
  // Everything that can be refused from the claim and options is refused before the first request,
  // so a bad claim leaves no dataset behind. NewProvisioner has made sure that PVC is set.
  base::Result<v1::PersistentVolume> Provision() override {
    const auto& claim = *options_.PVC;
    UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(plugin_->GetAccessModes(), claim.Spec.AccessModes));
    if (!options_.Parameters.empty()) {
      return base::InvalidArgument("Provisioning failed: Specified at least one unsupported parameter");
    }
    if (claim.Spec.Selector) return base::InvalidArgument("Provisioning failed: Specified unsupported selector");
    auto client = NewClient(plugin_->getenv(), "");
    if (!client.ok()) return client.status();
    auto nodes = (*client)->ListNodes();
    if (!nodes.ok()) return nodes.status();
    if (nodes->empty()) return base::NotFound("no nodes found inside the flocker cluster to provision a dataset");
    std::string primary;
    {
      base::MutexLock l(rand_mu);
      // Both ends of the distribution are included, so three nodes give an index from 0 to 2. The
      // list must not be empty, as 0 - 1 would wrap to a huge size_t; that was ruled out above.
      // The lock covers only the draw, not the requests.
      primary = (*nodes)[std::uniform_int_distribution<size_t>(0, nodes->size() - 1)(Rand())];
    }
    UNICORV_V(2)("selected flocker node with UUID '{}' to provision dataset", primary);
    int64_t bytes = 0;
    if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
      bytes = it->second.Value();
    }
    // The dataset gets the whole GiB the volume records, so the two agree.
    const int64_t gib = util::RoundUpToGiB(bytes);
    // A claim for 1610612736 bytes (1.5 GiB) rounds up to 2, so the dataset is created with 2 <<
    // 30 = 2147483648 bytes and the volume records "2Gi".
    auto created =
        (*client)->CreateDataset(primary, gib << 30, {{"type", "cvz-dynamic-prov"}, {"pvc", claim.ObjectMeta.Name}});
    if (!created.ok()) return created.status();
    UNICORV_V(2)("successfully created Flocker dataset with UUID '{}'", created->dataset_id);
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = options_.PVName;
    pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "flocker-dynamic-provisioner";
    pv.Spec.PersistentVolumeReclaimPolicy = options_.PersistentVolumeReclaimPolicy;
    // A claim that names no modes gets the plugin's own, ReadWriteOnce.
    pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? plugin_->GetAccessModes() : claim.Spec.AccessModes;
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", gib));
    // Only the UUID is recorded, so later mounts and the delete go straight to this dataset
    // without a lookup by name.
    pv.Spec.PersistentVolumeSource.Flocker = v1::FlockerVolumeSource{"", created->dataset_id};
    return pv;
  }

 private:
  Plugin* plugin_;
  VolumeOptions options_;
};

// Holds its own copy of the source, so the Spec may go away before Delete runs.
class FlockerDeleter final : public Deleter {
 public:
  FlockerDeleter(Plugin* plugin, VolumeHost* host, std::string vol_name, v1::FlockerVolumeSource src)
      : plugin_(plugin), host_(host), vol_name_(std::move(vol_name)), src_(std::move(src)) {}
  // A deleter has no pod: the path is the volume's under the empty pod UID.
  std::string GetPath() const override {
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override {
    auto client = NewClient(plugin_->getenv(), "");
    if (!client.ok()) return client.status();
    auto uuid = DatasetUUID(**client, src_.DatasetName, src_.DatasetUUID);
    if (!uuid.ok()) return uuid.status();
    // The UUID names the dataset in the request's path: one that is not a
    // single element would address another resource of the service.
    if (uuid->empty()) return base::InvalidArgument("flocker: the control service named no dataset UUID");
    UNICORV_RETURN_IF_ERROR(ValidateDatasetUUID(*uuid));
    return (*client)->DeleteDataset(*uuid);
  }

 private:
  Plugin* plugin_;
  VolumeHost* host_;
  std::string vol_name_;
  v1::FlockerVolumeSource src_;
};

// The claim is checked here because Provision dereferences it without a test.
base::Result<std::unique_ptr<Provisioner>> Plugin::NewProvisioner(const VolumeOptions& options) {
  if (!options.PVC) return base::InvalidArgument("flocker: provisioning needs a claim");
  return std::unique_ptr<Provisioner>(std::make_unique<FlockerProvisioner>(this, options));
}

// Stricter than GetVolumeSource: an inline volume can be mounted but gets no deleter, as only a
// persistent volume is accepted.
base::Result<std::unique_ptr<Deleter>> Plugin::NewDeleter(const Spec& spec) {
  if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.Flocker) {
    return base::InvalidArgument("spec.PersistentVolumeSource.Flocker is nil");
  }
  return std::unique_ptr<Deleter>(std::make_unique<FlockerDeleter>(
      this, host_, spec.Name(), *spec.PersistentVolume->Spec.PersistentVolumeSource.Flocker));
}

}  // namespace

// Fills in both defaults, so the rest can call getenv and dereference the clock without testing
// them. A caller's clock is borrowed and must outlive the plugin.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(EnvLookup getenv, base::clock::Clock* clock) {
  if (!getenv) {
    getenv = [](const std::string& name) {
      // std::getenv gives null for an unset variable, which a std::string cannot be built from; it
      // becomes "", which Settings takes as unset.
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    };
  }
  return std::make_shared<Plugin>(std::move(getenv), clock ? clock : &base::clock::RealClock::Get());
}

}  // namespace unicorv::pkg::volume::flocker
