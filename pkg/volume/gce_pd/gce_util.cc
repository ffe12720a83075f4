// New GCE disks for claims (type and zone from the class) and their
// deletion.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/gce_pd/plugin.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/zones.h"

namespace unicorv::pkg::volume::gce_pd {
namespace {

// Carries the outcome of CreateVolume to Provision. The labels may be empty even for a disk that
// was created, because a failed label lookup does not fail the creation.
struct Created {
  std::string name;
  int64_t gib;
  std::map<std::string, std::string> labels;
};

// Provision checks the claim's access modes, lets CreateVolume make the disk and then describes
// that disk as a persistent volume. The volume's size is the one the disk was requested with,
// since both come from Created.gib.
class PdProvisioner final : public Provisioner {
 public:
  PdProvisioner(VolumeHost* host, Settings settings, VolumeOptions options)
      : host_(host), settings_(std::move(settings)), options_(std::move(options)) {}

  base::Result<v1::PersistentVolume> Provision() override {
    // Stands in when the options carry no claim, so the code below can use a plain reference. It
    // is static because CreateVolume goes on reading through that reference.
    static const v1::PersistentVolumeClaim kNoClaim;
    const auto& claim = options_.PVC ? *options_.PVC : kNoClaim;
    // Checked before the cloud is contacted, so a claim refused here leaves no disk behind.
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(claim, kAccessModes));
    UNICORV_ASSIGN_OR_RETURN(auto created, CreateVolume(claim));
    auto pv = util::NewProvisionedVolume(options_, kAccessModes, "gce-pd-dynamic-provisioner", created.gib,
                                         created.labels);
    pv.Spec.PersistentVolumeSource.GCEPersistentDisk.emplace().PDName = created.name;
    return pv;
  }

 private:
  base::Result<Created> CreateVolume(const v1::PersistentVolumeClaim& claim) {
    // The provider is looked up before the parameters are read, so when it cannot be had its error
    // is returned even if a parameter is invalid too.
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_, settings_));
    const std::string name =
        util::DynamicDiskName(options_.ClusterName, options_.PVName, 63, util::NameWidth::kCharacters);
    const int64_t gib = util::ClaimRequestGiB(claim);
    std::string disk_type, zone, zones;
    // Presence is tracked apart from the value: a zone parameter with an empty value still reaches
    // ValidateZone instead of falling through to the choice among all zones.
    bool zone_present = false, zones_present = false;
    for (const auto& [key, value] : options_.Parameters) {
      // Keys are compared in the form ParameterKey gives them, while the error below quotes the
      // key as the class wrote it. An unknown key fails the whole request rather than being
      // ignored.
      const std::string k = util::ParameterKey(key);
      if (k == "type") {
        disk_type = value;
      } else if (k == "zone") {
        zone_present = true;
        zone = value;
      } else if (k == "zones") {
        zones_present = true;
        zones = value;
      } else {
        return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(key), kPluginName));
      }
    }
    // Can only be judged after the loop, once every parameter has been seen.
    if (zone_present && zones_present) {
      return base::InvalidArgument("both zone and zones StorageClass parameters must not be used at the same time");
    }
    if (claim.Spec.Selector) {
      return base::InvalidArgument("claim.Spec.Selector is not supported for dynamic provisioning on GCE");
    }
    // The candidates come from exactly one source: the single validated zone, the parsed zones
    // list, or all zones the provider reports when neither was given.
    std::set<std::string> candidates;
    if (zone_present) {
      UNICORV_RETURN_IF_ERROR(util::ValidateZone(zone));
      candidates = {zone};
    } else if (zones_present) {
      UNICORV_ASSIGN_OR_RETURN(candidates, util::ZonesToSet(zones));
    } else {
      auto all = cloud->GetAllZones();
      if (!all.ok()) {
        UNICORV_V(2)("error getting zone information from GCE: {}", all.status().message());
        return all.status();
      }
      candidates = std::move(*all);
    }
    // Even a single candidate passes through here, so the disk creation and the label lookup below
    // use the same chosen zone.
    UNICORV_ASSIGN_OR_RETURN(std::string chosen, util::ChooseZoneForVolume(candidates, claim.ObjectMeta.Name));
    if (auto st = cloud->CreateDisk(name, disk_type, chosen, gib, options_.CloudTags); !st.ok()) {
      UNICORV_V(2)("Error creating GCE PD volume: {}", st.message());
      return st;
    }
    UNICORV_V(2)("Successfully created GCE PD volume {}", name);
    Created out{name, gib, {}};
    // The disk exists by now. Returning an error here would lose its name to the caller and leave
    // a disk no volume refers to, so a failed lookup is logged and the labels stay empty.
    if (auto labels = cloud->GetAutoLabelsForPD(name, chosen); labels.ok()) {
      out.labels = std::move(*labels);
    } else {
      base::LogError("error getting labels for volume {}: {}", base::strings::Quote(name), labels.status().message());
    }
    return out;
  }

  // Not owned; the host must outlive the provisioner.
  VolumeHost* host_;
  Settings settings_;
  VolumeOptions options_;
};

// Holds two names that must not be swapped: vol_name_ only builds the local path, pd_name_ is the
// disk that gets deleted.
class PdDeleter final : public Deleter {
 public:
  PdDeleter(VolumeHost* host, Settings settings, std::string vol_name, std::string pd_name)
      : host_(host), settings_(std::move(settings)), vol_name_(std::move(vol_name)), pd_name_(std::move(pd_name)) {}

  std::string GetPath() const override {
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }

  base::Status Delete() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_, settings_));
    // The provider's status is returned unchanged, so the caller sees the original reason and not
    // a reworded one.
    if (auto st = cloud->DeleteDisk(pd_name_); !st.ok()) {
      UNICORV_V(2)("Error deleting GCE PD volume {}: {}", pd_name_, st.message());
      return st;
    }
    UNICORV_V(2)("Successfully deleted GCE PD volume {}", pd_name_);
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  Settings settings_;
  std::string vol_name_, pd_name_;
};

}  // namespace

// The concrete classes are local to this namespace block, so callers get them only through these
// two factories and own the result, but not the host behind it.
std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, Settings settings, VolumeOptions options) {
  return std::make_unique<PdProvisioner>(host, std::move(settings), std::move(options));
}
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, Settings settings, std::string vol_name, std::string pd_name) {
  return std::make_unique<PdDeleter>(host, std::move(settings), std::move(vol_name), std::move(pd_name));
}

}  // namespace unicorv::pkg::volume::gce_pd
