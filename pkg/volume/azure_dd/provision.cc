// New data disks for claims (kind, account type, caching and file system
// from the class) and their deletion.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/azure_dd/plugin.h"
#include "pkg/volume/util/disk_provision.h"

namespace unicorv::pkg::volume::azure_dd {
namespace {

// Creates an Azure disk for a claim and describes it as a persistent volume, and deletes such a
// disk again. Provision checks the claim and the class options before it makes a cloud call that
// creates something, so a rejected request leaves no disk behind. The kind and URI it records in
// the volume are what Delete later reads from its spec to pick the matching cloud call. Both
// classes look up the cloud provider through the host at the time of the call.
class DiskProvisioner final : public Provisioner {
 public:
  DiskProvisioner(VolumeHost* host, VolumeOptions options) : host_(host), options_(std::move(options)) {}

  base::Result<v1::PersistentVolume> Provision() override {
    static const v1::PersistentVolumeClaim kNoClaim;
    // A missing claim is handled as an empty one, so the checks below need no null test.
    const auto& claim = options_.PVC ? *options_.PVC : kNoClaim;
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(claim, kAccessModes));
    if (claim.Spec.Selector) {
      return base::InvalidArgument(
          "azureDisk - claim.Spec.Selector is not supported for dynamic provisioning on Azure disk");
    }
    if (claim.Spec.AccessModes.size() > 1) {
      return base::InvalidArgument("AzureDisk - multiple access modes are not supported on AzureDisk plugin");
    }
    const std::string name = util::DynamicDiskName(options_.ClusterName, options_.PVName, 75);
    const int64_t gib = util::ClaimRequestGiB(claim);
    std::string sku, kind, caching, fstype, location, account;
    for (const auto& [key, value] : options_.Parameters) {
      const std::string k = util::ParameterKey(key);
      // Both spellings set the same value; if a class has both, the one visited last wins.
      if (k == "skuname" || k == "storageaccounttype") {
        sku = value;
      } else if (k == "kind") {
        kind = StrFirstLetterToUpper(value);
      } else if (k == "cachingmode") {
        caching = value;
      } else if (k == "fstype") {
        fstype = util::ParameterKey(value);
      } else if (k == "location") {
        location = value;
      } else if (k == "storageaccount") {
        account = value;
      } else {
        // An unknown key fails the whole request instead of being ignored, so a misspelt option is
        // noticed.
        return base::InvalidArgument(fmt::format("AzureDisk - invalid option {} in storage class", key));
      }
    }
    if (fstype.empty()) fstype = "ext4";
    // Options the class left out arrive at these three calls as empty strings.
    UNICORV_ASSIGN_OR_RETURN(sku, NormalizeStorageAccountType(sku));
    UNICORV_ASSIGN_OR_RETURN(kind, NormalizeKind(kind));
    UNICORV_ASSIGN_OR_RETURN(caching, NormalizeCachingMode(caching));
    // The cloud calls take an int, so the 64-bit size is converted here with an error path; gib
    // itself goes into the volume below.
    UNICORV_ASSIGN_OR_RETURN(const int size, util::ProviderGiB(gib, "an Azure data disk"));
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_));
    std::string uri;
    if (kind == "Managed") {
      UNICORV_ASSIGN_OR_RETURN(uri, cloud->CreateManagedDisk(name, sku, size, options_.CloudTags));
    } else if (kind == "Dedicated" && !location.empty() && !account.empty()) {
      UNICORV_ASSIGN_OR_RETURN(auto made, cloud->CreateVolume(name, account, sku, location, size));
      uri = made.uri;
    } else if (kind == "Dedicated" && (!location.empty() || !account.empty())) {
      return base::InvalidArgument(fmt::format(
          "AzureDisk - location({}) and account({}) must be both empty or specified for dedicated kind, only one value "
          "specified is not allowed",
          location, account));
    } else {
      // Reached by the shared kind, and by the dedicated kind with neither location nor account;
      // the last argument is true only for the latter.
      UNICORV_ASSIGN_OR_RETURN(uri, cloud->CreateBlobDisk(name, sku, size, kind == "Dedicated"));
    }
    // The disk exists from here on, and no later step returns an error that would lose its URI.
    auto pv = util::NewProvisionedVolume(options_, kAccessModes, "azure-disk-dynamic-provisioner", gib, {});
    auto& src = pv.Spec.PersistentVolumeSource.AzureDisk.emplace();
    src.DiskName = name;
    src.DataDiskURI = uri;
    src.CachingMode = caching;
    src.Kind = kind;
    src.FSType = fstype;
    return pv;
  }

 private:
  // Borrowed, not owned: the host must outlive this object.
  VolumeHost* host_;
  VolumeOptions options_;
};

// Picks the delete call from the kind in its own copy of the spec.
class DiskDeleter final : public Deleter {
 public:
  DiskDeleter(VolumeHost* host, const Spec& spec) : host_(host), spec_(spec) {}

  std::string GetPath() const override {
    auto src = GetVolumeSource(spec_);
    // A path cannot carry an error, so a spec without a usable source gives an empty disk name.
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName),
                                  src.ok() ? src->source->DiskName : "");
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }

  base::Status Delete() override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec_));
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_));
    // An absent kind is the API's default, a shared blob disk.
    const std::string kind = src.kind.empty() ? "Shared" : src.kind;
    if (kind == "Managed") return cloud->DeleteManagedDisk(src.source->DataDiskURI);
    // The flag mirrors the one used at creation: Dedicated passes true, Shared or an absent kind
    // passes false.
    return cloud->DeleteBlobDisk(src.source->DataDiskURI, kind != "Shared");
  }

 private:
  VolumeHost* host_;
  Spec spec_;
};

}  // namespace

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, VolumeOptions options) {
  return std::make_unique<DiskProvisioner>(host, std::move(options));
}
// Nothing is checked here; a bad spec or a missing cloud provider surfaces as the status of
// Delete.
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, const Spec& spec) {
  return std::make_unique<DiskDeleter>(host, spec);
}

}  // namespace unicorv::pkg::volume::azure_dd
