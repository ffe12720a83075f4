/*
 * Implements a volume plug-in that mounts, unmounts, provisions and deletes Portworx volumes
 * through the service's REST client. Plugin is the entry point: its Init makes the one
 * PortworxUtil that mounters, unmounters, provisioners and deleters borrow, so Init must come
 * first and the plug-in must outlive them. PortworxUtil hands out a client that has just answered
 * a probe; mounting and unmounting insist on the host's own service, while creating and deleting
 * may fall back to the cluster's. A mount records the service's volume ID in a file, and the later
 * unmount, which is built from names alone, reads it back. SpecFromParameters turns the
 * provisioning parameters into the JSON that a create call sends.
 */
#include "pkg/volume/portworx/portworx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/portworx/osd_client.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::portworx {

namespace {

namespace fs = std::filesystem;
namespace errors = ::unicorv::machinery::api::errors;

// Where Driver looks up the cluster-wide service when the host's own does not answer.
constexpr char kServiceName[] = "portworx-service";
constexpr char kServiceNamespace[] = "corv-system";

// px points into the Spec it was taken from, so a Source must not outlive that Spec.
struct Source {
  const v1::PortworxVolumeSource* px;
  bool read_only;
};

// A pod's inline volume is tried first and carries the read-only flag in its source. For a
// persistent volume the flag comes from the Spec instead, not from the volume's source.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.PortworxVolume) {
    return Source{&*spec.Volume->VolumeSource.PortworxVolume, spec.Volume->VolumeSource.PortworxVolume->ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.PortworxVolume) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.PortworxVolume, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a Portworx Volume type");
}

// The plug-in's one service manager: finds a service that answers and
// keeps the last client found.
class PortworxUtil {
 public:
  PortworxUtil(VolumeHost* host, int port) : host_(host), port_(port) {}

  // With local_only, only the service at the host's name will do, and it is probed on each call.
  // Otherwise the order is the kept client, the host's service, then the cluster service's
  // address. The lock is held during the probes, so callers are served one at a time.
  base::Result<std::shared_ptr<OsdClient>> Driver(bool local_only) {
    base::MutexLock l(mu_);
    if (local_only) {
      // Dropped before the probe, so a failure leaves no client behind. The kept one may also
      // point at the cluster service, which does not count as local.
      client_ = nullptr;
      auto c = Valid(host_->GetHostName());
      if (!c.ok()) return c.status();
      client_ = *c;
      UNICORV_V(4)("Using portworx local service at: {} as api endpoint", host_->GetHostName());
      return client_;
    }
    // The kept client is probed again before each reuse, because the service may have stopped
    // answering since the last call.
    if (client_ && Check(*client_).ok()) return client_;
    if (auto c = Valid(host_->GetHostName()); c.ok()) {
      client_ = *c;
      base::LogInfo("Using portworx service at: {} as api endpoint", host_->GetHostName());
      return client_;
    }
    // Neither the kept client nor the host answered. Clearing it here means that the error returns
    // below do not leave a dead client for the next call.
    client_ = nullptr;
    auto cs = host_->GetCorvClient();
    if (!cs) {
      base::LogError("Failed to get corvclient when creating portworx client");
      return base::FailedPrecondition("Failed to get corvclient when creating portworx client");
    }
    auto [svc, err] = cs->CoreV1()->Services(kServiceNamespace).Get(kServiceName, {});
    // Tested ahead of the general error check, which would catch it too, so that the message can
    // say what has to be deployed.
    if (errors::IsNotFound(err)) {
      std::string msg = fmt::format("Service: {} not found. Consult Portworx docs to deploy it.", kServiceName);
      base::LogError("{}", msg);
      return base::NotFound(msg);
    }
    if (!err.IsNull()) {
      base::LogError("Failed to get service. Err: {}", err.Text());
      return err.ToStatus();
    }
    // The service object supplies the address only; the port is the same port_ that is used for
    // the host.
    auto c = Valid(svc.Spec.ClusterIP);
    if (!c.ok()) {
      base::LogError("Failed to connect to portworx service. Err: {}", c.status().message());
      return c.status();
    }
    client_ = *c;
    base::LogInfo("Using portworx cluster service at: {} as api endpoint", svc.Spec.ClusterIP);
    return client_;
  }

 private:
  // A client is usable while it answers the versions query.
  static base::Status Check(OsdClient& c) {
    base::Status st = c.Versions();
    if (!st.ok()) base::LogError("portworx client failed driver versions check. Err: {}", st.message());
    return st;
  }
  // Returns a client only after it has answered once; one that fails the probe is destroyed here.
  base::Result<std::shared_ptr<OsdClient>> Valid(const std::string& address) {
    auto c = std::make_shared<OsdClient>(address, port_);
    UNICORV_RETURN_IF_ERROR(Check(*c));
    return c;
  }

  VolumeHost* host_;
  int port_;
  base::Mutex mu_;
  // Shared ownership lets a caller go on using its client after another call has replaced this
  // one.
  std::shared_ptr<OsdClient> client_ GUARDED_BY(mu_);
};

base::Result<std::shared_ptr<OsdClient>> GetDriver(PortworxUtil& util, bool local_only) {
  auto d = util.Driver(local_only);
  if (!d.ok()) base::LogError("Failed to get portworx driver. Err: {}", d.status().message());
  return d;
}

class Plugin;

// One class serves both ends. NewMounter fills in volume_id and read_only; NewUnmounter leaves
// them at their defaults, and tearing down takes the ID from the record file instead.
class PortworxVolume final : public Mounter, public Unmounter {
 public:
  PortworxVolume(VolumeHost* host, PortworxUtil* util, std::string vol_name, std::string pod_uid)
      : host_(host), util_(util), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}

  std::string volume_id;
  bool read_only = false;

  // Built from the pod's UID, the plug-in's name and the volume's name alone, so a mounter and an
  // unmounter made with the same names arrive at the same directory.
  std::string GetPath() const override {
    return host_->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsStatFS(GetPath()).GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, !read_only, true}; }
  base::Status CanMount() override { return base::OkStatus(); }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  // The steps are check, record, attach, make the directory, mount, set ownership. A failed attach
  // or mount returns at once, and a later call starts over: a directory that exists but is not a
  // mount point goes through all the steps again.
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("portworx volumes need the host's mounter");
    auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
    base::LogInfo("Portworx Volume set up. Dir: {} {} {}", dir, not_mnt.ok() && !*not_mnt,
                  not_mnt.ok() ? "<nil>" : std::string(not_mnt.status().message()));
    // kNotFound only means that the directory has not been made yet, which happens further down.
    // After another error it is unknown whether something is mounted, so set-up stops.
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
      base::LogError("Cannot validate mountpoint: {}", dir);
      return not_mnt.status();
    }
    // Already mounted: the call succeeds without attaching or mounting a second time, so it can be
    // repeated.
    if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
    // Recorded before the attach, so no volume is attached unless the file that tells the
    // unmounter its ID could be written.
    if (auto st = RecordVolumeID(); !st.ok()) return st;
    // The host's own service is required, as dir is a path on this machine.
    auto driver = GetDriver(*util_, true);
    if (!driver.ok()) return driver.status();
    if (auto st = (*driver)->Attach(volume_id); !st.ok()) {
      base::LogError("Error attaching Portworx Volume ({}): {}", volume_id, st.message());
      return st;
    }
    UNICORV_V(4)("Portworx Volume {} attached", volume_id);
    UNICORV_RETURN_IF_ERROR(volume::util::MakeDir0750(dir));
    if (auto st = (*driver)->Mount(volume_id, dir, read_only); !st.ok()) {
      base::LogError("Error mounting Portworx Volume ({}) on Path ({}): {}", volume_id, dir, st.message());
      return st;
    }
    // Skipped for a read-only volume, because setting ownership changes the volume's files.
    if (!read_only) (void)util::SetVolumeOwnership(*this, fs_group);
    base::LogInfo("Portworx Volume {} setup at {}", volume_id, dir);
    return base::OkStatus();
  }
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  // Undoes the set-up in reverse: unmount, then detach. The ID file is removed last, so a call
  // that failed on the way can be repeated and still finds the ID.
  base::Status TearDownAt(const std::string& dir) override {
    base::LogInfo("Portworx Volume TearDown of {}", dir);
    std::string id = RecordedVolumeID();
    auto driver = GetDriver(*util_, true);
    if (!driver.ok()) return driver.status();
    if (auto st = (*driver)->Unmount(id, dir); !st.ok()) {
      base::LogError("Error unmounting Portworx Volume ({}) on Path ({}): {}", id, dir, st.message());
      return st;
    }
    if (auto st = (*driver)->Detach(id); !st.ok()) {
      base::LogError("Error detaching Portworx Volume ({}): {}", id, st.message());
      return st;
    }
    ::unlink(IDFile().c_str());
    return base::OkStatus();
  }

 private:
  // <pod plug-in dir>/<volume name>.id names the service's volume for the
  // unmounter, which only knows the pod's name for it.
  std::string IDFile() const {
    return host_->GetPodPluginDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName)) + "/" +
           vol_name_ + ".id";
  }
  base::Status RecordVolumeID() {
    // The pod's plug-in directory is made as the node agent makes it.
    (void)volume::util::MakeDir0750(fs::path(IDFile()).parent_path().string());
    // Truncating replaces a record left by an earlier try. If the directory could not be made,
    // opening the file fails and the test below reports it, which is why the result above can be
    // dropped.
    std::ofstream out(IDFile(), std::ios::trunc);
    out << volume_id;
    if (!out) return base::Internal("portworx: cannot record the volume ID in " + IDFile());
    return base::OkStatus();
  }
  std::string RecordedVolumeID() const {
    std::ifstream in(IDFile());
    std::stringstream ss;
    ss << in.rdbuf();
    // If the file cannot be opened, the pod's name for the volume is used. That equals the ID for
    // specs built by ConstructVolumeSpec, which puts one string in both places.
    return in ? ss.str() : vol_name_;
  }

  // Both pointers are borrowed: the host from the caller of Init, the util from the plug-in.
  VolumeHost* host_;
  PortworxUtil* util_;
  std::string vol_name_, pod_uid_;
};

class Plugin final : public PersistentVolumePlugin, public ProvisionableVolumePlugin, public DeletableVolumePlugin {
 public:
  explicit Plugin(int port) : port_(port) {}

  // The lookup's error serves as the "no" here, so support and the later source lookup cannot
  // disagree.
  bool CanSupport(const Spec& spec) const override { return GetVolumeSource(spec).ok(); }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    // Only the name is known at this point, so it serves as the volume ID as well.
    v.VolumeSource.PortworxVolume = v1::PortworxVolumeSource{volume_name, "", false};
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // The service's ID, not spec.Name(): two specs that name the same volume differently give the
    // same result.
    return src->px->VolumeID;
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    // Mounters and unmounters keep a raw pointer to this object, so it must stay in place for as
    // long as they are in use.
    util_ = std::make_unique<PortworxUtil>(host, port_);
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // This check has to come first, as pod is dereferenced just below.
    if (auto st = util::CheckMounterPod(pod.get(), spec, "portworx"); !st.ok()) return st;
    // spec.Name() is the pod's name for the volume and forms the directory; the name that the
    // service knows goes into volume_id.
    auto v = std::make_unique<PortworxVolume>(host_, util_.get(), spec.Name(), pod->ObjectMeta.UID);
    v->volume_id = src->px->VolumeID;
    v->read_only = src->read_only;
    return std::unique_ptr<Mounter>(std::move(v));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    // Both names become parts of the mount directory and the ID file's path, so they are validated
    // before an object is built from them.
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<PortworxVolume>(host_, util_.get(), volume_name, pod_uid));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  // Provision uses this list twice: to check the modes a claim asks for, and as the modes of a
  // volume whose claim names none.
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadWriteMany"}; }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override;

  // May be called only after Init, which creates the object.
  PortworxUtil& util() { return *util_; }

 private:
  int port_;
  VolumeHost* host_ = nullptr;
  std::unique_ptr<PortworxUtil> util_;
};

class PortworxProvisioner final : public Provisioner {
 public:
  PortworxProvisioner(Plugin* plugin, VolumeOptions options) : plugin_(plugin), options_(std::move(options)) {}
  // The access modes and parameters are checked before Create, so a claim refused for either
  // leaves no volume on the service.
  base::Result<v1::PersistentVolume> Provision() override {
    const auto& claim = *options_.PVC;
    UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(plugin_->GetAccessModes(), claim.Spec.AccessModes));
    // False allows the cluster service, since creating a volume does not depend on the machine
    // that asks.
    auto driver = GetDriver(plugin_->util(), false);
    if (!driver.ok()) return driver.status();
    base::LogInfo("Creating Portworx volume for PVC: {}", claim.ObjectMeta.Name);
    // Stays 0 when the claim has no "storage" request.
    int64_t bytes = 0;
    if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
      bytes = it->second.Value();
    }
    // A request of 1500 MiB rounds up to 2, and 2 << 30 gives the service 2147483648 bytes. The
    // same number becomes the capacity "2Gi" below, so the volume object and the service agree on
    // the size.
    int64_t gib = util::RoundUpToGiB(bytes);
    auto spec = SpecFromParameters(options_.Parameters, gib << 30);
    if (!spec.ok()) {
      base::LogError("Error parsing parameters for PVC: {}. Err: {}", claim.ObjectMeta.Name, spec.status().message());
      return spec.status();
    }
    auto id = (*driver)->Create(options_.PVName, claim.ObjectMeta.Name, *spec);
    if (!id.ok()) {
      base::LogError("Error creating Portworx Volume : {}", id.status().message());
      return id.status();
    }
    base::LogInfo("Successfully created Portworx volume for PVC: {}", claim.ObjectMeta.Name);
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = options_.PVName;
    pv.ObjectMeta.Annotations["corvane.internal/createdby"] = "portworx-volume-dynamic-provisioner";
    pv.Spec.PersistentVolumeReclaimPolicy = options_.PersistentVolumeReclaimPolicy;
    pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? plugin_->GetAccessModes() : claim.Spec.AccessModes;
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", gib));
    // The service's ID is stored here, where NewMounter and NewDeleter later read it.
    pv.Spec.PersistentVolumeSource.PortworxVolume = v1::PortworxVolumeSource{*id, "", false};
    return pv;
  }

 private:
  Plugin* plugin_;
  VolumeOptions options_;
};

// Keeps its own copies of the name and the ID, so the Spec it was made from may go away first.
class PortworxDeleter final : public Deleter {
 public:
  PortworxDeleter(Plugin* plugin, VolumeHost* host, std::string vol_name, std::string id)
      : plugin_(plugin), host_(host), vol_name_(std::move(vol_name)), id_(std::move(id)) {}
  // The path a mounter of the volume has, for no pod.
  std::string GetPath() const override {
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  // No mounted path belongs to a deleter, so the answer is the "not supported" error.
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override {
    auto driver = GetDriver(plugin_->util(), false);
    if (!driver.ok()) return driver.status();
    // The service is given the ID; the volume's name is used just for the log line.
    if (auto st = (*driver)->Delete(id_); !st.ok()) {
      base::LogError("Error deleting Portworx Volume ({}): {}", vol_name_, st.message());
      return st;
    }
    return base::OkStatus();
  }

 private:
  Plugin* plugin_;
  VolumeHost* host_;
  std::string vol_name_, id_;
};

base::Result<std::unique_ptr<Provisioner>> Plugin::NewProvisioner(const VolumeOptions& options) {
  // Refused here because Provision dereferences the claim without a test of its own.
  if (!options.PVC) return base::InvalidArgument("portworx: provisioning needs a claim");
  return std::unique_ptr<Provisioner>(std::make_unique<PortworxProvisioner>(this, options));
}

base::Result<std::unique_ptr<Deleter>> Plugin::NewDeleter(const Spec& spec) {
  // Stricter than GetVolumeSource: a pod's inline volume is refused, and only a persistent volume
  // can be deleted.
  if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.PortworxVolume) {
    return base::InvalidArgument("spec.PersistentVolumeSource.PortworxVolume is nil");
  }
  return std::unique_ptr<Deleter>(std::make_unique<PortworxDeleter>(
      this, host_, spec.Name(), spec.PersistentVolume->Spec.PersistentVolumeSource.PortworxVolume->VolumeID));
}

// The whole text must be a non-negative number. from_chars stops at the first foreign character,
// so "12h" fails the end-pointer test; "-5" parses but fails n < 0; an empty or overflowing value
// sets ec.
base::Result<int64_t> Integer(const std::string& key, const std::string& v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) {
    return base::InvalidArgument(fmt::format("invalid value {} for {}", base::strings::Quote(v), key));
  }
  return n;
}

// Exactly four spellings are accepted; "True" or "yes" is an error rather than false.
base::Result<bool> Flag(const std::string& key, const std::string& v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return base::InvalidArgument(fmt::format("invalid value {} for {}", base::strings::Quote(v), key));
}

}  // namespace

// With 1 GiB, repl=2 and shared=true the result is {"size":1073741824,"ha_level":2,"shared":true}.
// Parameters follow in the map's sorted key order, and the first bad value ends the call with an
// error instead of partial JSON.
base::Result<std::string> SpecFromParameters(const std::map<std::string, std::string>& params, int64_t size_bytes) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("size");
  w.Int64(size_bytes);
  for (const auto& [k, v] : params) {
    if (k == "fs") {
      if (v != "none" && v != "ext4" && v != "xfs") return base::InvalidArgument(fmt::format("invalid value {} for fs", base::strings::Quote(v)));
      w.Key("format");
      w.String(v.c_str());
    } else if (k == "block_size" || k == "repl" || k == "snap_interval" || k == "aggregation_level") {
      auto n = Integer(k, v);
      if (!n.ok()) return n.status();
      // Integer already refuses negatives, but 0 gets through it, so the range 1 to 3 is checked
      // here.
      if (k == "repl" && (*n < 1 || *n > 3)) return base::InvalidArgument(fmt::format("invalid value {} for repl", base::strings::Quote(v)));
      // Two keys are renamed for the service, "repl" and "snap_interval"; the other two go out
      // under their own names.
      w.Key(k == "repl" ? "ha_level" : k == "snap_interval" ? "snapshot_interval" : k.c_str());
      w.Int64(*n);
    } else if (k == "shared" || k == "dedupe" || k == "ephemeral") {
      auto b = Flag(k, v);
      if (!b.ok()) return b.status();
      w.Key(k.c_str());
      w.Bool(*b);
    } else if (k == "passphrase") {
      // One parameter writes two members: giving a passphrase is what turns encryption on, with no
      // separate switch.
      w.Key("encrypted");
      w.Bool(true);
      w.Key("passphrase");
      w.String(v.c_str(), v.size());
    } else if (k == "io_priority") {
      if (v != "high" && v != "medium" && v != "low") {
        return base::InvalidArgument(fmt::format("invalid value {} for io_priority", base::strings::Quote(v)));
      }
      w.Key("cos");
      w.String(v.c_str());
    }
    // "size" is taken from the claim; other keys are not the parser's.
  }
  w.EndObject();
  return std::string(sb.GetString());
}

// The plug-in returned still needs Init before use. The port applies to the host's service and the
// cluster service alike.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(int port) { return std::make_shared<Plugin>(port); }

}  // namespace unicorv::pkg::volume::portworx
