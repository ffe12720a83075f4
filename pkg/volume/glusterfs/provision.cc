/*
 * Creates and deletes GlusterFS volumes on demand through a Heketi REST server. Storage class
 * parameters are parsed into a configuration with the server's URL, credentials, group ID range
 * and durability. To provision, a group ID is reserved from the class's table, the volume is
 * created, and an Endpoints object and a Service are made for it; the resulting volume record
 * carries the group ID as an annotation. Deletion reads the class again, removes the volume, frees
 * that ID and then removes the two objects. The tables live in the plug-in and are rebuilt from
 * the annotations of stored volumes, so the annotation is what keeps IDs from being handed out
 * twice.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/errors/errors.h"
#include "pkg/volume/glusterfs/heketi.h"
#include "pkg/volume/glusterfs/plugin.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::glusterfs {

namespace {

namespace errors = ::unicorv::machinery::api::errors;

constexpr char kStorageClassAnnotation[] = "volume.beta.corvane.internal/storage-class";

// Text that is no number and a negative number fail with different messages, which
// ConvertVolumeParam() wraps into its own.
base::Result<int64_t> ParseCount(const std::string& text) {
  auto v = base::strings::ParseDecimalInt(text);
  if (!v) return base::InvalidArgument(fmt::format("failed to parse {}", base::strings::Quote(text)));
  if (*v < 0) return base::InvalidArgument("negative values are not allowed");
  return *v;
}

// Narrows a count to int. "3000000000" parses as a count but is above INT32_MAX (2147483647), so
// it is refused here with the same "failed to parse" text as a non-number, and the cast below
// cannot overflow.
base::Result<int> ConvertVolumeParam(const std::string& text) {
  auto v = ParseCount(text);
  if (!v.ok() || *v > INT32_MAX) {
    std::string inner = v.ok() ? fmt::format("failed to parse {}", base::strings::Quote(text)) : std::string(v.status().message());
    return base::InvalidArgument(fmt::format("error [{}] when parsing value {} of option '{}' for volume plugin {}",
                                             inner, base::strings::Quote(text), "volumetype", kPluginName));
  }
  return static_cast<int>(*v);
}

// Splits the value at colons and picks the durability by its first part: "replicate:2" gives
// {"replicate", 2, 0, 0} and "disperse:4:2" gives {"disperse", 0, 4, 2}. An empty value and a bare
// "replicate" both mean three replicas. The match is case-sensitive, unlike that of the parameter
// names.
base::Result<Durability> ParseVolumeType(const std::string& value) {
  if (value.empty()) return Durability{"replicate", 3, 0, 0};
  std::vector<std::string> parts;
  for (size_t s = 0;;) {
    size_t c = value.find(':', s);
    // For the last part c is npos, and npos - s is still large enough that substr() runs to the
    // end of the text. The loop therefore yields at least one part, which makes parts[0] valid.
    parts.push_back(value.substr(s, c - s));
    if (c == std::string::npos) break;
    s = c + 1;
  }
  if (parts[0] == "none") return Durability{"none", 0, 0, 0};
  if (parts[0] == "replicate") {
    if (parts.size() < 2) return Durability{"replicate", 3, 0, 0};
    auto n = ConvertVolumeParam(parts[1]);
    if (!n.ok()) return n.status();
    return Durability{"replicate", *n, 0, 0};
  }
  if (parts[0] == "disperse") {
    // Disperse has no default counts, so both numbers must be given: "disperse:4" has two parts
    // and is refused.
    if (parts.size() < 3) {
      return base::InvalidArgument(fmt::format(
          "StorageClass for provisioner {} must have data:redundancy count set for disperse volumes in storage "
          "class option '{}'",
          base::strings::Quote(kPluginName), "volumetype"));
    }
    auto d = ConvertVolumeParam(parts[1]);
    if (!d.ok()) return d.status();
    auto r = ConvertVolumeParam(parts[2]);
    if (!r.ok()) return r.status();
    return Durability{"disperse", 0, *d, *r};
  }
  return base::InvalidArgument(fmt::format("error parsing value for option 'volumetype' for volume plugin {}", kPluginName));
}

// The key in a secret of type "corvane.internal/glusterfs": its "key"
// entry, else its only (or any) entry.
base::Result<std::string> ParseSecret(const std::string& ns, const std::string& name, VolumeHost* host) {
  auto secret = util::GetSecretForPV(ns, name, kPluginName, host ? host->GetCorvClient() : nullptr);
  if (!secret.ok()) {
    std::string msg = fmt::format("failed to get secret {}/{}: {}", ns, name, secret.status().message());
    base::LogError("{}", msg);
    return base::Status(secret.status().code(), msg);
  }
  // Has to come before the fallback below, which dereferences begin().
  if (secret->empty()) return base::InvalidArgument("empty secret map");
  if (auto it = secret->find("key"); it != secret->end()) return it->second;
  return secret->begin()->second;
}

// Leaves out user_key and secret_value, because the result goes to the log. A new field that holds
// a credential must stay out as well.
std::string ConfigForLog(const ProvisionerConfig& c) {
  return fmt::format("{{url:{} user:{} secretNamespace:{} secretName:{} clusterId:{} gidMin:{} gidMax:{} volumeType:{}}}",
                     c.url, c.user, c.secret_namespace, c.secret_name, c.cluster_id, c.gid_min, c.gid_max,
                     c.volume_type.type);
}

// The options with the REST key masked and every value quoted.
std::string OptionsForLog(const VolumeOptions& o) {
  std::vector<std::string> params;
  for (const auto& [k, v] : o.Parameters) {
    // The key is lowered before the comparison because ParseClassParameters() accepts names in any
    // case; "RestUserKey" has to be masked too.
    params.push_back(fmt::format("{}:{}", base::strings::Quote(k),
                                 base::strings::ToLower(k) == "restuserkey" ? "***" : base::strings::Quote(v)));
  }
  return fmt::format("{{PersistentVolumeReclaimPolicy:{} PVName:{} PVC:{}/{} ClusterName:{} Parameters:map[{}]}}",
                     base::strings::Quote(o.PersistentVolumeReclaimPolicy), base::strings::Quote(o.PVName),
                     base::strings::Quote(o.PVC ? o.PVC->ObjectMeta.Namespace : ""),
                     base::strings::Quote(o.PVC ? o.PVC->ObjectMeta.Name : ""), base::strings::Quote(o.ClusterName),
                     fmt::join(params, " "));
}

// Keeps empty pieces: "a,,b" gives three entries and an empty string gives one empty entry.
// CreateVolume() therefore tests for an empty cluster list before it calls this.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (size_t b = 0;;) {
    size_t c = s.find(sep, b);
    out.push_back(s.substr(b, c - b));
    if (c == std::string::npos) break;
    b = c + 1;
  }
  return out;
}

// Serves a single claim. NewProvisioner() has checked that options_.PVC is set, which the methods
// rely on when they dereference it.
class GlusterProvisioner final : public Provisioner {
 public:
  GlusterProvisioner(Plugin* plugin, VolumeOptions options) : plugin_(plugin), options_(std::move(options)) {}

  // Checks the claim and the class first, so that a bad request fails before a group ID is
  // reserved or the server is called. The ID is reserved before the volume exists because the
  // create request carries it.
  base::Result<v1::PersistentVolume> Provision() override {
    const auto& claim = *options_.PVC;
    UNICORV_RETURN_IF_ERROR(util::CheckAccessModes(plugin_->GetAccessModes(), claim.Spec.AccessModes));
    if (claim.Spec.Selector) {
      UNICORV_V(4)("glusterfs: not able to parse your claim Selector");
      return base::InvalidArgument("glusterfs: not able to parse your claim Selector");
    }
    UNICORV_V(4)("glusterfs: Provison VolumeOptions {}", OptionsForLog(options_));
    std::string class_name;
    // The annotation wins over the claim's StorageClassName field. With neither, the name stays
    // empty and the group ID table is kept under the empty name.
    if (auto it = claim.ObjectMeta.Annotations.find(kStorageClassAnnotation); it != claim.ObjectMeta.Annotations.end()) {
      class_name = it->second;
    } else if (claim.Spec.StorageClassName) {
      class_name = *claim.Spec.StorageClassName;
    }
    auto cfg = ParseClassParameters(options_.Parameters, plugin_->host());
    if (!cfg.ok()) return cfg.status();
    // CreateVolume() reads cfg_, so it has to be filled before that call.
    cfg_ = std::move(*cfg);
    UNICORV_V(4)("glusterfs: creating volume with configuration {}", ConfigForLog(cfg_));
    auto table = plugin_->GetGidTable(class_name, cfg_.gid_min, cfg_.gid_max);
    if (!table.ok()) return base::Internal(fmt::format("glusterfs: failed to get gidTable: {}", table.status().message()));
    auto gid = (*table)->AllocateNext();
    if (!gid.ok()) {
      std::string msg = fmt::format("glusterfs: failed to reserve gid from table: {}", gid.status().message());
      base::LogError("{}", msg);
      return base::Status(gid.status().code(), msg);
    }
    UNICORV_V(2)("glusterfs: got gid [{}] for PVC {}", *gid, claim.ObjectMeta.Name);
    auto created = CreateVolume(*gid);
    // The reservation lives only in the in-memory table and no volume record will name it, so it
    // is given back here; otherwise failed attempts would use up the range.
    if (!created.ok()) {
      (*table)->Release(*gid);
      base::LogError("glusterfs: create volume err: {}.", created.status().message());
      return base::Status(created.status().code(), fmt::format("glusterfs: create volume err: {}", created.status().message()));
    }
    v1::PersistentVolume pv;
    pv.Spec.PersistentVolumeSource.Glusterfs = created->first;
    pv.Spec.PersistentVolumeReclaimPolicy = options_.PersistentVolumeReclaimPolicy;
    // A claim without access modes gets all the modes the plug-in offers.
    pv.Spec.AccessModes = claim.Spec.AccessModes.empty() ? plugin_->GetAccessModes() : claim.Spec.AccessModes;
    // The group ID annotation is read back later: by CollectGids() when a table is rebuilt, and by
    // the deleter to learn which ID to free. Without it the ID would look unused after a restart.
    pv.ObjectMeta.Annotations = {{"corvane.internal/createdby", "heketi-dynamic-provisioner"},
                                 {"gluster.org/type", "file"},
                                 {"Description", "Gluster: Dynamically provisioned PV"},
                                 {"volume.beta.corvane.internal/mount-options", "auto_unmount"},
                                 {kGidAnnotation, std::to_string(*gid)}};
    // Uses the rounded size that was asked of the server, in whole GiB: a result of 2 is recorded
    // as "2Gi".
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", created->second));
    return pv;
  }

 private:
  // Answers the volume source together with the size in GiB. The volume is created first, because
  // its cluster tells which nodes' addresses go into the endpoints object.
  base::Result<std::pair<v1::GlusterfsVolumeSource, int64_t>> CreateVolume(int64_t gid) {
    const auto& claim = *options_.PVC;
    int64_t bytes = 0;
    // Without a storage request the byte count stays 0 and is passed on to the rounding as it is.
    if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
      bytes = it->second.Value();
    }
    int64_t gib = util::RoundUpToGiB(bytes);
    UNICORV_V(2)("glusterfs: create volume of size: {} bytes and configuration {}", bytes, ConfigForLog(cfg_));
    HeketiClient heketi(cfg_.url, cfg_.user, cfg_.secret_value);
    HeketiVolumeRequest req{gib, {}, cfg_.volume_type, gid};
    // With no cluster named, the request's cluster list stays empty. "c1,c2" is sent as two
    // entries.
    if (!cfg_.cluster_id.empty()) {
      req.clusters = Split(cfg_.cluster_id, ',');
      UNICORV_V(4)("glusterfs: provided clusterIDs: [{}]", fmt::join(req.clusters, " "));
    }
    auto vol = heketi.VolumeCreate(req);
    if (!vol.ok()) {
      base::LogError("glusterfs: error creating volume {} ", vol.status().message());
      return base::Status(vol.status().code(), fmt::format("error creating volume {}", vol.status().message()));
    }
    UNICORV_V(1)("glusterfs: volume with size: {} and name: {} created", vol->size_gib, vol->name);
    auto hosts = GetClusterNodes(heketi, vol->cluster);
    if (!hosts.ok()) {
      std::string msg = fmt::format("error [{}] when getting cluster nodes for volume {}", hosts.status().message(), vol->name);
      base::LogError("glusterfs: {}", msg);
      return base::Status(hosts.status().code(), msg);
    }
    // One name serves the Endpoints object, the Service and the volume source's EndpointsName. The
    // deleter finds both objects through that last field, so the three must stay the same.
    std::string name = kDynamicPrefix + claim.ObjectMeta.Name;
    if (auto st = CreateEndpointService(claim.ObjectMeta.Namespace, name, *hosts, claim.ObjectMeta.Name); !st.ok()) {
      base::LogError("glusterfs: failed to create endpoint/service: {}", st.message());
      // Takes the new volume back, since no record of it will be stored. If that fails too, it is
      // only logged, and the caller still gets the error that came first.
      if (auto dst = heketi.VolumeDelete(vol->id); !dst.ok()) {
        base::LogError("glusterfs: error when deleting the volume :{} , manual deletion required", dst.message());
      }
      return base::Status(st.code(), fmt::format("failed to create endpoint/service {}", st.message()));
    }
    return std::make_pair(v1::GlusterfsVolumeSource{name, vol->name, false}, gib);
  }

  // Asks the server for the cluster's node IDs and then for the storage hosts of each node, giving
  // one entry per node. A single failed node lookup fails the whole list.
  base::Result<std::vector<std::string>> GetClusterNodes(HeketiClient& heketi, const std::string& cluster) {
    auto nodes = heketi.ClusterNodes(cluster);
    if (!nodes.ok()) {
      base::LogError("glusterfs: failed to get cluster details: {}", nodes.status().message());
      return base::Status(nodes.status().code(), fmt::format("failed to get cluster details: {}", nodes.status().message()));
    }
    std::vector<std::string> out;
    for (const auto& id : *nodes) {
      auto hosts = heketi.NodeStorageHosts(id);
      if (!hosts.ok()) {
        base::LogError("glusterfs: failed to get hostip: {}", hosts.status().message());
        return base::Status(hosts.status().code(), fmt::format("failed to get hostip: {}", hosts.status().message()));
      }
      out.push_back(fmt::format("{}", fmt::join(*hosts, "")));
    }
    UNICORV_V(3)("glusterfs: hostlist :[{}]", fmt::join(out, " "));
    // An empty list is an error, as the endpoints object would otherwise have no address to mount
    // from.
    if (out.empty()) {
      base::LogError("glusterfs: no hosts found: <nil>");
      return base::NotFound("no hosts found: <nil>");
    }
    return out;
  }

  // An object of the name that exists already is taken only when it was
  // made for this claim; anything else is someone else's and is refused.
  base::Status CreateEndpointService(const std::string& ns, const std::string& name,
                                     const std::vector<std::string>& hosts, const std::string& claim_name) {
    auto client = plugin_->host()->GetCorvClient();
    if (!client) return base::FailedPrecondition("glusterfs: failed to get corv client when creating endpoint service");
    // Both objects get this label, and it is the mark of ownership: it decides below whether an
    // existing object may be used, and in the deleter whether it may be removed.
    const std::map<std::string, std::string> labels{{kProvisionedForLabel, claim_name}};
    v1::Endpoints ep;
    ep.ObjectMeta.Namespace = ns;
    ep.ObjectMeta.Name = name;
    ep.ObjectMeta.Labels = labels;
    // A single subset holds all the node addresses and the one port, which matches the port of the
    // service below.
    ep.Subsets.resize(1);
    for (const auto& h : hosts) {
      v1::EndpointAddress a;
      a.IP = h;
      ep.Subsets[0].Addresses.push_back(a);
    }
    ep.Subsets[0].Ports.push_back(v1::EndpointPort{"", 1, "TCP"});
    auto endpoints = client->CoreV1()->Endpoints(ns);
    // An existing object is not an error by itself: an earlier attempt for the same claim may have
    // made the endpoints and then failed at the service. The error is tested by kind, and the
    // labels then decide.
    if (auto [_, err] = endpoints.Create(ep); !err.IsNull()) {
      if (!errors::IsAlreadyExists(err)) {
        base::LogError("glusterfs: failed to create endpoint: {}", err.Text());
        return base::Internal(fmt::format("error creating endpoint: {}", err.Text()));
      }
      auto [old, gerr] = endpoints.Get(name, {});
      if (!gerr.IsNull()) return base::Internal(fmt::format("error creating endpoint: {}", gerr.Text()));
      // Compares the whole label map, so an object with the right claim label and an extra one is
      // refused too.
      if (old.ObjectMeta.Labels != labels) {
        return base::AlreadyExists(
            fmt::format("error creating endpoint: endpoints {}/{} exist and were not made for claim {}", ns, name, claim_name));
      }
      UNICORV_V(1)("glusterfs: endpoint [{}] already exist in namespace [{}]", name, ns);
    }
    // No selector is set on the service; the addresses come from the Endpoints object of the same
    // name.
    v1::Service svc;
    svc.ObjectMeta.Namespace = ns;
    svc.ObjectMeta.Name = name;
    svc.ObjectMeta.Labels = labels;
    v1::ServicePort port;
    port.Protocol = "TCP";
    port.Port = 1;
    svc.Spec.Ports.push_back(port);
    auto services = client->CoreV1()->Services(ns);
    if (auto [_, err] = services.Create(svc); !err.IsNull()) {
      if (!errors::IsAlreadyExists(err)) {
        base::LogError("glusterfs: failed to create service: {}", err.Text());
        return base::Internal(fmt::format("error creating service: {}", err.Text()));
      }
      auto [old, gerr] = services.Get(name, {});
      if (!gerr.IsNull()) return base::Internal(fmt::format("error creating service: {}", gerr.Text()));
      if (old.ObjectMeta.Labels != labels) {
        return base::AlreadyExists(
            fmt::format("error creating service: service {}/{} exists and was not made for claim {}", ns, name, claim_name));
      }
      UNICORV_V(1)("glusterfs: service [{}] already exist in namespace [{}]", name, ns);
    }
    UNICORV_V(3)("glusterfs: dynamic ep {{{}/{} addresses:[{}] port:1/TCP}} and svc : {{{}/{} port:1/TCP}} ", ns, name,
                 fmt::join(hosts, " "), ns, name);
    return base::OkStatus();
  }

  // Not owned; the plug-in must outlive the provisioner.
  Plugin* plugin_;
  VolumeOptions options_;
  // Holds defaults until Provision() has parsed the class parameters.
  ProvisionerConfig cfg_;
};

// Undoes what the provisioner made for one volume. NewDeleter() has checked that the record has a
// GlusterFS source, so Delete() dereferences it directly.
class GlusterDeleter final : public Deleter {
 public:
  GlusterDeleter(Plugin* plugin, std::shared_ptr<const v1::PersistentVolume> pv) : plugin_(plugin), pv_(std::move(pv)) {}

  std::string GetPath() const override { return ""; }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }

  // The server's address and credentials are not in the volume record, so the storage class must
  // still exist and parse; if not, nothing is deleted. After that the order is volume, group ID,
  // then service and endpoints.
  base::Status Delete() override {
    const auto& src = *pv_->Spec.PersistentVolumeSource.Glusterfs;
    UNICORV_V(2)("glusterfs: delete volume: {} ", src.Path);
    // The path holds the volume's name, while the server deletes by ID: "vol_abc" becomes "abc". A
    // path without the prefix is used unchanged.
    std::string id = src.Path.starts_with("vol_") ? src.Path.substr(4) : src.Path;
    auto client = plugin_->host()->GetCorvClient();
    auto cls = util::GetClassForVolume(client, *pv_);
    if (!cls.ok()) return cls.status();
    const std::string class_name = cls->ObjectMeta.Name;
    // A class without parameters is parsed as an empty map, which then fails for the missing
    // 'resturl'.
    auto cfg = ParseClassParameters(cls->Parameters.value_or(std::map<std::string, std::string>{}), plugin_->host());
    if (!cfg.ok()) return cfg.status();
    UNICORV_V(4)("glusterfs: deleting volume {} with configuration {}", base::strings::Quote(id), ConfigForLog(*cfg));

    HeketiClient heketi(cfg->url, cfg->user, cfg->secret_value);
    // Returns before the group ID and the cluster objects are touched, so they stay as they were
    // while the volume may still exist.
    if (auto st = heketi.VolumeDelete(id); !st.ok()) {
      base::LogError("glusterfs: error when deleting the volume :{}", st.message());
      return st;
    }
    UNICORV_V(2)("glusterfs: volume {} deleted successfully", src.Path);
    // Only now is the group ID free: while the volume exists its files
    // still carry it.
    if (auto gid = GetGid(); !gid.ok()) {
      base::LogError("{}", gid.status().message());
    } else if (*gid) {
      // On first use this builds the table from the stored volumes, which may still include this
      // one. The release therefore has to follow the lookup to take its ID out again.
      auto table = plugin_->GetGidTable(class_name, cfg->gid_min, cfg->gid_max);
      if (!table.ok()) return base::Internal(fmt::format("glusterfs: failed to get gidTable: {}", table.status().message()));
      (*table)->Release(**gid);
    }
    // The claim reference supplies the namespace of the two objects and the name their label is
    // compared with.
    if (!pv_->Spec.ClaimRef) {
      base::LogError("glusterfs: ClaimRef is nil");
      return base::FailedPrecondition("glusterfs: ClaimRef is nil");
    }
    const std::string& ns = pv_->Spec.ClaimRef->Namespace;
    if (ns.empty()) {
      base::LogError("glusterfs: namespace is nil");
      return base::FailedPrecondition("glusterfs: namespace is nil");
    }
    UNICORV_V(3)("glusterfs: dynamic namespace and endpoint : [{}/{}]", ns, src.EndpointsName);
    // A failure here is only logged: the volume itself is gone by now, and the deletion is
    // reported as done.
    if (auto st = DeleteEndpointService(*client, ns, src.EndpointsName, pv_->Spec.ClaimRef->Name); !st.ok()) {
      base::LogError("glusterfs: error when deleting endpoint/service :{}", st.message());
    } else {
      UNICORV_V(1)("glusterfs: [{}/{}] deleted successfully ", ns, src.EndpointsName);
    }
    return base::OkStatus();
  }

 private:
  // The group ID the volume's annotation records: none without the
  // annotation, the parse error for one that is no group ID.
  base::Result<std::optional<int64_t>> GetGid() const {
    auto it = pv_->ObjectMeta.Annotations.find(kGidAnnotation);
    // An empty optional inside an OK result lets the caller tell "no annotation" from an
    // annotation that does not parse.
    if (it == pv_->ObjectMeta.Annotations.end()) return std::optional<int64_t>();
    UNICORV_ASSIGN_OR_RETURN(int64_t gid, ConvertGid(it->second));
    return std::optional<int64_t>(gid);
  }

  // The service and the endpoints object go, each only when it was made
  // for the volume's claim; the first failure is answered.
  base::Status DeleteEndpointService(client::corvane::Clientset& client, const std::string& ns,
                                     const std::string& name, const std::string& claim_name) {
    // Looks at the one label only, so other labels on the object do not matter here.
    auto mine = [&](const std::map<std::string, std::string>& labels) {
      auto it = labels.find(kProvisionedForLabel);
      return it != labels.end() && it->second == claim_name;
    };
    base::Status failed;
    auto services = client.CoreV1()->Services(ns);
    // A lookup that fails for another reason than a missing object is a
    // failure to delete, not an object that was never there.
    auto [svc, sgerr] = services.Get(name, {});
    // Three outcomes: a failed lookup keeps its error, an object of this claim yields the result
    // of its deletion, and a foreign object yields sgerr, which is null at that point, so leaving
    // it alone counts as success.
    auto serr = !sgerr.IsNull() ? sgerr : mine(svc.ObjectMeta.Labels) ? services.Delete(name, nullptr) : sgerr;
    // An object that is already gone is no failure, which lets a repeated deletion pass.
    if (!serr.IsNull() && !errors::IsNotFound(serr)) {
      base::LogError("glusterfs: error deleting service {}/{}: {}", ns, name, serr.Text());
      failed = base::Internal(fmt::format("error deleting service {}/{}: {}", ns, name, serr.Text()));
    }
    // Runs even when the service could not be deleted, so one failure does not leave both objects
    // behind.
    auto endpoints = client.CoreV1()->Endpoints(ns);
    auto [ep, egerr] = endpoints.Get(name, {});
    auto eerr = !egerr.IsNull() ? egerr : mine(ep.ObjectMeta.Labels) ? endpoints.Delete(name, nullptr) : egerr;
    if (!eerr.IsNull() && !errors::IsNotFound(eerr)) {
      base::LogError("glusterfs: error deleting endpoints {}/{}: {}", ns, name, eerr.Text());
      if (failed.ok()) failed = base::Internal(fmt::format("error deleting endpoints {}/{}: {}", ns, name, eerr.Text()));
    }
    if (!failed.ok()) return failed;
    UNICORV_V(1)("glusterfs: service/endpoint {}/{} deleted successfully", ns, name);
    return base::OkStatus();
  }

  Plugin* plugin_;
  // Shared ownership keeps the record alive as long as the deleter.
  std::shared_ptr<const v1::PersistentVolume> pv_;
};

}  // namespace

// Used for class parameters and for volume annotations alike. "3000000000" is outside 32 bits and
// counts as unparsable, while "-5" parses and gets the message about negative IDs.
base::Result<int64_t> ConvertGid(const std::string& text) {
  auto v = base::strings::ParseDecimalInt(text);
  if (!v || *v > INT32_MAX || *v < INT32_MIN) {
    return base::InvalidArgument(fmt::format("glusterfs: failed to parse gid {} ", text));
  }
  if (*v < 0) return base::InvalidArgument(fmt::format("glusterfs: negative GIDs are not allowed: {}", text));
  return *v;
}

// Turns class parameters into a configuration, matching names in any case and refusing unknown
// ones. Rules that involve several parameters are checked after the loop, because the map yields
// keys in sorted order, not in the order they were written. When two keys differ only in case, the
// later one in that order wins.
base::Result<ProvisionerConfig> ParseClassParameters(const std::map<std::string, std::string>& params, VolumeHost* host) {
  ProvisionerConfig cfg;
  bool auth = true;
  std::string volume_type;
  for (const auto& [key, value] : params) {
    std::string k = base::strings::ToLower(key);
    if (k == "resturl") {
      cfg.url = value;
    } else if (k == "restuser") {
      cfg.user = value;
    } else if (k == "restuserkey") {
      cfg.user_key = value;
    } else if (k == "secretname") {
      cfg.secret_name = value;
    } else if (k == "secretnamespace") {
      cfg.secret_namespace = value;
    } else if (k == "clusterid") {
      // An empty value leaves the field as it was.
      if (!value.empty()) cfg.cluster_id = value;
    } else if (k == "restauthenabled") {
      // Authentication is on by default, and a value other than "true", in any case, turns it off.
      auth = base::strings::ToLower(value) == "true";
    } else if (k == "gidmin" || k == "gidmax") {
      auto gid = ConvertGid(value);
      if (!gid.ok()) return base::InvalidArgument(fmt::format("glusterfs: invalid value {} for volume plugin {}", base::strings::Quote(key), kPluginName));
      // The lower bound applies to both ends of the range. The narrowing to int below loses
      // nothing, because ConvertGid() has already refused values above INT32_MAX.
      if (*gid < kDefaultGidMin) {
        return base::InvalidArgument(fmt::format("glusterfs: {} must be >= {}", k == "gidmin" ? "gidMin" : "gidMax", kDefaultGidMin));
      }
      (k == "gidmin" ? cfg.gid_min : cfg.gid_max) = static_cast<int>(*gid);
    } else if (k == "volumetype") {
      volume_type = value;
    } else {
      return base::InvalidArgument(fmt::format("glusterfs: invalid option {} for volume plugin {}", base::strings::Quote(key), kPluginName));
    }
  }
  if (cfg.url.empty()) {
    return base::InvalidArgument(fmt::format("StorageClass for provisioner {} must contain 'resturl' parameter", kPluginName));
  }
  // Runs also when the parameter is absent: the text is then empty and gives three replicas.
  auto vt = ParseVolumeType(volume_type);
  if (!vt.ok()) return vt.status();
  cfg.volume_type = *vt;
  // Has to precede the secret lookup: with the names cleared, no secret is fetched, and the value
  // ends up as the empty user_key.
  if (!auth) {
    cfg.user.clear();
    cfg.user_key.clear();
    cfg.secret_namespace.clear();
    cfg.secret_name.clear();
    cfg.secret_value.clear();
  }
  // A secret takes precedence over 'restuserkey', which is used only when neither secret parameter
  // is set. Giving just one of the two is an error.
  if (!cfg.secret_name.empty() || !cfg.secret_namespace.empty()) {
    if (cfg.secret_name.empty() || cfg.secret_namespace.empty()) {
      return base::InvalidArgument(fmt::format(
          "StorageClass for provisioner {} must have secretNamespace and secretName either both set or both empty",
          base::strings::Quote(kPluginName)));
    }
    auto key = ParseSecret(cfg.secret_namespace, cfg.secret_name, host);
    if (!key.ok()) return key.status();
    cfg.secret_value = std::move(*key);
  } else {
    cfg.secret_value = cfg.user_key;
  }
  // Also catches a single given bound that conflicts with the other one's default. "gidmax" sorts
  // before "gidmin", so the test could not be made while reading either of them.
  if (cfg.gid_max < cfg.gid_min) {
    return base::InvalidArgument(
        fmt::format("StorageClass for provisioner {} must have gidMax value >= gidMin", base::strings::Quote(kPluginName)));
  }
  return cfg;
}

// Looks the class up, builds a table without the lock if there is none, then looks again before
// storing it. The range is set on whichever table is returned, so changed class parameters take
// effect on an existing one.
base::Result<std::shared_ptr<MinMaxAllocator>> Plugin::GetGidTable(const std::string& class_name, int64_t min,
                                                                   int64_t max) {
  {
    base::MutexLock l(gid_table_mu_);
    if (auto it = gid_table_.find(class_name); it != gid_table_.end()) {
      auto table = it->second;
      if (auto st = table->SetRange(min, max); !st.ok()) return st;
      return table;
    }
  }
  // Starts with the full range that ConvertGid() accepts, so that IDs of stored volumes can be
  // recorded even when they lie outside the class's present range. The range is narrowed only
  // after they are in.
  auto fresh = std::make_shared<MinMaxAllocator>(0, INT32_MAX);
  // Done without the lock because it lists volumes through the API. On failure nothing is stored,
  // so the next call tries again.
  if (auto st = CollectGids(class_name, *fresh); !st.ok()) return st;
  if (auto st = fresh->SetRange(min, max); !st.ok()) return st;
  base::MutexLock l(gid_table_mu_);
  // Another thread may have stored a table in the meantime. Its table is used and the fresh one
  // dropped; with two tables for one class, both could hand out the same ID.
  if (auto it = gid_table_.find(class_name); it != gid_table_.end()) {
    if (auto st = it->second->SetRange(min, max); !st.ok()) return st;
    return it->second;
  }
  gid_table_[class_name] = fresh;
  return fresh;
}

base::Status Plugin::CollectGids(const std::string& class_name, MinMaxAllocator& table) {
  auto client = host_ ? host_->GetCorvClient() : nullptr;
  if (!client) return base::FailedPrecondition("glusterfs: failed to get corv client when collecting gids");
  auto [pvs, err] = client->CoreV1()->PersistentVolumes().List({});
  if (!err.IsNull()) {
    base::LogError("glusterfs: failed to get existing persistent volumes");
    return err.ToStatus();
  }
  for (const auto& pv : pvs.Items) {
    // IDs are tracked per class, so volumes of other classes do not count.
    if (util::GetPersistentVolumeClass(pv) != class_name) continue;
    auto it = pv.ObjectMeta.Annotations.find(kGidAnnotation);
    if (it == pv.ObjectMeta.Annotations.end()) {
      base::LogWarning("glusterfs: no gid found in pv '{}'", pv.ObjectMeta.Name);
      continue;
    }
    auto gid = ConvertGid(it->second);
    // A single volume with a bad annotation is logged and skipped, so that it does not block
    // provisioning for the whole class.
    if (!gid.ok()) {
      base::LogError("{}", gid.status().message());
      continue;
    }
    // Two volumes sharing an ID are only reported: the ID is marked as taken either way.
    if (auto st = table.Allocate(*gid); base::Is(st, kErrConflict)) {
      base::LogWarning("glusterfs: gid {} found in pv {} was already allocated", *gid, pv.ObjectMeta.Name);
    }
  }
  return base::OkStatus();
}

base::Result<std::unique_ptr<Provisioner>> Plugin::NewProvisioner(const VolumeOptions& options) {
  // Provision() and its helpers dereference the claim without a check, so a missing one is stopped
  // here.
  if (!options.PVC) return base::InvalidArgument("glusterfs: provisioning needs a claim");
  return std::unique_ptr<Provisioner>(std::make_unique<GlusterProvisioner>(this, options));
}

base::Result<std::unique_ptr<Deleter>> Plugin::NewDeleter(const Spec& spec) {
  // Delete() relies on both being set. The record is tested first, since the source is reached
  // through it.
  if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.Glusterfs) {
    return base::InvalidArgument("spec.PersistentVolumeSource.Spec.Glusterfs is nil");
  }
  return std::unique_ptr<Deleter>(std::make_unique<GlusterDeleter>(this, spec.PersistentVolume));
}

}  // namespace unicorv::pkg::volume::glusterfs
