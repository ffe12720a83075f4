// New Cinder volumes for claims (type and zone from the class, else a zone
// of the cluster's nodes) and their deletion.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/corvane/clientset.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/cinder/plugin.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/zones.h"

namespace unicorv::pkg::volume::cinder {
namespace {

// Key of the zone label. GetZonesFromNodes reads it from the nodes and CreateVolume writes it on
// the new volume, so both sides must keep using the same key for volume and node zones to be
// comparable.
inline constexpr char kZoneLabel[] = "failure-domain.beta.corvane.internal/zone";
// Serves twice: a claim's access modes are checked against this list, and the new persistent
// volume is given the same list. A mode added here is therefore both accepted and advertised.
const std::vector<std::string> kAccessModes{"ReadWriteOnce"};

// Collects the distinct zone labels of the cluster's nodes. Nodes labelled a, b and a give {a, b},
// and a node without the label adds nothing. An empty set is a success, which the caller must tell
// apart from a failed listing.
base::Result<std::set<std::string>> GetZonesFromNodes(VolumeHost* host) {
  auto client = host->GetCorvClient();
  if (!client) return base::FailedPrecondition("Error listing nodes: no API client");
  auto [nodes, err] = client->CoreV1()->Nodes().List({});
  if (err) {
    UNICORV_V(2)("Error listing nodes");
    return err.ToStatus();
  }
  std::set<std::string> zones;
  for (const auto& n : nodes.Items) {
    if (auto it = n.ObjectMeta.Labels.find(kZoneLabel); it != n.ObjectMeta.Labels.end()) zones.insert(it->second);
  }
  UNICORV_V(4)("zones found: [{}]", fmt::join(zones, " "));
  return zones;
}

// What the cloud made for a claim: the volume, its size in whole GiB and
// its zone label.
struct CreatedVolume {
  std::string volume_id;
  int64_t gib = 0;
  std::map<std::string, std::string> labels;
};

class CinderProvisioner final : public Provisioner {
 public:
  CinderProvisioner(VolumeHost* host, VolumeOptions options) : host_(host), options_(std::move(options)) {}

  // Checks the claim's access modes before CreateVolume, so that a claim refused for its modes
  // leaves no volume behind in the cloud.
  base::Result<v1::PersistentVolume> Provision() override {
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(Claim(), kAccessModes));
    UNICORV_ASSIGN_OR_RETURN(CreatedVolume created, CreateVolume());
    auto pv = util::NewProvisionedVolume(options_, kAccessModes, "cinder-dynamic-provisioner", created.gib,
                                         created.labels);
    auto& src = pv.Spec.PersistentVolumeSource.Cinder.emplace();
    src.VolumeID = created.volume_id;
    src.FSType = "ext4";
    return pv;
  }

 private:
  const v1::PersistentVolumeClaim& Claim() const {
    // Static because the function returns a reference: options without a claim read as this one
    // empty claim, and callers need no null check.
    static const v1::PersistentVolumeClaim kNoClaim;
    return options_.PVC ? *options_.PVC : kNoClaim;
  }

  // The class's type and zone (else a zone of the nodes'), then the
  // cloud's volume; nothing is asked of the cloud unless every check passes.
  base::Result<CreatedVolume> CreateVolume() {
    const auto& claim = Claim();
    UNICORV_ASSIGN_OR_RETURN(auto cloud, GetDiskCloudProvider(host_));
    const std::string name =
        util::DynamicDiskName(options_.ClusterName, options_.PVName, 255, util::NameWidth::kCharacters);
    std::string type, zone;
    // A parameter other than the two known ones fails the whole request. The comparison uses the
    // key as ParameterKey returns it, while the message quotes the key as the class wrote it.
    for (const auto& [key, value] : options_.Parameters) {
      const std::string k = util::ParameterKey(key);
      if (k == "type") {
        type = value;
      } else if (k == "availability") {
        zone = value;
      } else {
        return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(key), kPluginName));
      }
    }
    if (claim.Spec.Selector) {
      return base::InvalidArgument("claim.Spec.Selector is not supported for dynamic provisioning on Cinder");
    }
    // A zone named by the class wins, and the nodes are then not listed at all.
    if (zone.empty()) {
      auto zones = GetZonesFromNodes(host_);
      if (!zones.ok()) {
        UNICORV_V(2)("error getting zone information: {}", zones.status().message());
        return zones.status();
      }
      // With no labelled node the zone stays empty and is handed to the cloud like that. Otherwise
      // the claim's name takes part in the choice among the zones found.
      if (!zones->empty()) {
        UNICORV_ASSIGN_OR_RETURN(zone, util::ChooseZoneForVolume(*zones, claim.ObjectMeta.Name));
      }
    }
    const int64_t gib = util::ClaimRequestGiB(claim);
    // The cloud call takes an int while the claim's size is 64-bit, so the conversion can fail and
    // must come before the call. The 64-bit value is what the persistent volume later records.
    UNICORV_ASSIGN_OR_RETURN(const int size, util::ProviderGiB(gib, "a Cinder volume"));
    auto created = cloud->CreateVolume(name, size, type, zone, &options_.CloudTags);
    if (!created.ok()) {
      UNICORV_V(2)("Error creating cinder volume: {}", created.status().message());
      return created.status();
    }
    UNICORV_V(2)("Successfully created cinder volume {}", created->first);
    // The label carries the zone the cloud returned, not the one asked for, so it is filled from
    // the answer even when the request named no zone.
    return CreatedVolume{created->first, gib, {{kZoneLabel, created->second}}};
  }

  VolumeHost* host_;
  VolumeOptions options_;
};

class CinderDeleter final : public Deleter {
 public:
  CinderDeleter(VolumeHost* host, std::string vol_name, std::string volume_id)
      : host_(host), vol_name_(std::move(vol_name)), volume_id_(std::move(volume_id)) {}

  std::string GetPath() const override {
    // The pod UID is empty because deletion concerns the cloud volume and belongs to no pod.
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }

  base::Status Delete() override { return DeleteVolume(); }

 private:
  // The provider's error passes unchanged: a volume still in use must reach
  // the persistent-volume controller as such.
  base::Status DeleteVolume() {
    UNICORV_ASSIGN_OR_RETURN(auto cloud, GetDiskCloudProvider(host_));
    if (auto st = cloud->DeleteVolume(volume_id_); !st.ok()) {
      UNICORV_V(2)("Error deleting cinder volume {}: {}", volume_id_, st.message());
      return st;
    }
    UNICORV_V(2)("Successfully deleted cinder volume {}", volume_id_);
    return base::OkStatus();
  }

  VolumeHost* host_;
  std::string vol_name_, volume_id_;
};

}  // namespace

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, VolumeOptions options) {
  return std::make_unique<CinderProvisioner>(host, std::move(options));
}
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, std::string vol_name, std::string volume_id) {
  return std::make_unique<CinderDeleter>(host, std::move(vol_name), std::move(volume_id));
}

}  // namespace unicorv::pkg::volume::cinder
