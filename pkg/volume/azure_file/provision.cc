// New file shares for claims and their deletion.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/volume/azure_file/plugin.h"
#include "pkg/volume/util/disk_provision.h"

namespace unicorv::pkg::volume::azure_file {
namespace {

namespace azure = ::unicorv::pkg::cloudprovider::azure;

// Makes one file share for a claim and describes it as a persistent volume. The claim and its
// parameters are checked before the cloud is called, so a refused claim creates no share.
class ShareProvisioner final : public Provisioner {
 public:
  ShareProvisioner(VolumeHost* host, azure::Cloud* cloud, VolumeOptions options)
      : host_(host), cloud_(cloud), options_(std::move(options)) {}

  base::Result<v1::PersistentVolume> Provision() override {
    static const v1::PersistentVolumeClaim kNoClaim;
    // Without a claim an empty one stands in. It is static so that the reference taken here stays
    // valid for the whole method.
    const auto& claim = options_.PVC ? *options_.PVC : kNoClaim;
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(claim, kAccessModes));
    // The same name goes to the cloud and into the volume's ShareName, by which the deleter later
    // finds the share.
    const std::string name =
        util::DynamicDiskName(options_.ClusterName, options_.PVName, 75, util::NameWidth::kCharacters);
    const int64_t gib = util::ClaimRequestGiB(claim);
    std::string sku, location, account;
    for (const auto& [key, value] : options_.Parameters) {
      // The comparison uses the form that ParameterKey returns, while the error below quotes the
      // key as it was given. An unknown key is refused rather than skipped, so a misspelt option
      // does not go unnoticed.
      const std::string k = util::ParameterKey(key);
      if (k == "skuname") {
        sku = value;
      } else if (k == "location") {
        location = value;
      } else if (k == "storageaccount") {
        account = value;
      } else {
        return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(key), kPluginName));
      }
    }
    if (claim.Spec.Selector) {
      return base::InvalidArgument("claim.Spec.Selector is not supported for dynamic provisioning on Azure file");
    }
    // The claim's size is a 64-bit number and the cloud call takes an int. A size that ProviderGiB
    // refuses ends here, before a share exists.
    UNICORV_ASSIGN_OR_RETURN(const int size, util::ProviderGiB(gib, "an Azure file share"));
    // Parameters that were not given arrive here as empty strings.
    UNICORV_ASSIGN_OR_RETURN(auto created, cloud_->CreateFileShare(name, account, sku, location, size));
    // The credentials are stored under the claim's namespace, where NewDeleter looks for them
    // again through the volume's ClaimRef.
    UNICORV_ASSIGN_OR_RETURN(auto secret,
                             SetAzureCredentials(host_, claim.ObjectMeta.Namespace, created.first, created.second));
    auto pv = util::NewProvisionedVolume(options_, kAccessModes, "azure-file-dynamic-provisioner", gib, {});
    auto& src = pv.Spec.PersistentVolumeSource.AzureFile.emplace();
    src.SecretName = secret;
    src.ShareName = name;
    return pv;
  }

 private:
  VolumeHost* host_;
  azure::Cloud* cloud_;
  VolumeOptions options_;
};

// Carries the account, key and share name it was built with, so Delete needs no further look at
// the volume or its secret.
class ShareDeleter final : public Deleter {
 public:
  ShareDeleter(VolumeHost* host, azure::Cloud* cloud, std::string vol_name, std::string account, std::string key,
               std::string share)
      : host_(host), cloud_(cloud), vol_name_(std::move(vol_name)), account_(std::move(account)), key_(std::move(key)),
        share_(std::move(share)) {}

  std::string GetPath() const override { return PodDir(host_, "", vol_name_); }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status Delete() override {
    UNICORV_V(4)("deleting volume {}", share_);
    return cloud_->DeleteFileShare(account_, key_, share_);
  }

 private:
  VolumeHost* host_;
  azure::Cloud* cloud_;
  std::string vol_name_, account_, key_, share_;
};

}  // namespace

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, azure::Cloud* cloud, VolumeOptions options) {
  return std::make_unique<ShareProvisioner>(host, cloud, std::move(options));
}

base::Result<std::unique_ptr<Deleter>> NewDeleter(VolumeHost* host, azure::Cloud* cloud, const Spec& spec) {
  if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.AzureFile) {
    return base::InvalidArgument("invalid PV spec");
  }
  const auto& pv = *spec.PersistentVolume;
  // A volume without a claim reference gets an empty namespace and fails just like one whose
  // reference names none, since the secret is looked up by namespace.
  const std::string ns = pv.Spec.ClaimRef ? pv.Spec.ClaimRef->Namespace : "";
  if (ns.empty()) {
    base::LogError("namespace cannot be nil");
    return base::InvalidArgument("invalid PV spec: nil namespace");
  }
  const auto& src = *pv.Spec.PersistentVolumeSource.AzureFile;
  UNICORV_ASSIGN_OR_RETURN(auto creds, GetAzureCredentials(host, ns, src.SecretName));
  return std::unique_ptr<Deleter>(
      std::make_unique<ShareDeleter>(host, cloud, spec.Name(), creds.first, creds.second, src.ShareName));
}

}  // namespace unicorv::pkg::volume::azure_file
