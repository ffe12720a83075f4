// New virtual disks for claims (format, datastore, storage policy or VSAN
// capabilities from the class) and their deletion.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/vsphere_volume/plugin.h"

namespace unicorv::pkg::volume::vsphere_volume {
namespace {

const std::vector<std::string> kAccessModes{"ReadWriteOnce"};

// `key` is the class parameter in the folded form Provision compares with, `profile` the name
// written into the storage profile, and `message` the whole error text for a number outside the
// bounds.
struct Capability {
  const char* key;
  const char* profile;
  int64_t min, max;  // max < min: no upper bound
  std::string message;
};

// Built on the first call and shared afterwards. Provision keeps a pointer to an entry while it
// formats the value, which holds because the vector is const and lives as long as the program.
const std::vector<Capability>& Capabilities() {
  static const std::vector<Capability> c{
      {"hostfailurestotolerate", "hostFailuresToTolerate", 0, 3,
       "Invalid value for hostFailuresToTolerate.\n\t\t\t\tThe default value is 1, minimum value is 0 and maximum "
       "value is 3."},
      {"forceprovisioning", "forceProvisioning", 0, 1,
       "Invalid value for forceProvisioning.\n\t\t\t\tThe value can be either 0 or 1."},
      {"cachereservation", "cacheReservation", 0, 100,
       "Invalid value for cacheReservation.\n\t\t\t\tThe minimum percentage is 0 and maximum percentage is 100."},
      {"diskstripes", "stripeWidth", 1, 12,
       "Invalid value for diskStripes.\n\t\t\t\tThe minimum value is 1 and maximum value is 12."},
      {"objectspacereservation", "proportionalCapacity", 0, 100,
       "Invalid value for ObjectSpaceReservation.\n\t\t\t\tThe minimum percentage is 0 and maximum percentage is 100."},
      {"iopslimit", "iopsLimit", 0, -1, "Invalid value for iopsLimit.\n\t\t\t\tThe value should be greater than 0."},
  };
  return c;
}

// The profile fragment of one VSAN capability: ` ("name" i<value>)`.
base::Result<std::string> VsanFragment(const Capability& c, const std::string& value) {
  // The number serves the range check; the text itself is kept for the output. "abc" and "+-1"
  // stop here, "+07" passes as 7.
  auto number = base::strings::ParseDecimalInt(value);
  if (!number) {
    return base::InvalidArgument(fmt::format("Invalid value for {}. The capabilityValue: {} must be a valid integer value",
                                             c.key, value));
  }
  const int64_t n = *number;
  // Both bounds are inclusive: hostfailurestotolerate takes 3 and refuses 4. For iopslimit, max -1
  // lies below min 0, so the upper test is skipped and 5000 passes.
  if (n < c.min || (c.max >= c.min && n > c.max)) return base::InvalidArgument(c.message);
  // Only the cache reservation is rescaled: 25 percent goes out as i250000. The others go out as
  // they were written, so "+07" becomes i+07.
  const std::string shown = std::string(c.key) == "cachereservation" ? std::to_string(n * 10000) : value;
  return fmt::format(" (\"{}\" i{})", c.profile, shown);
}

// Turns a claim's size and its class parameters into one CreateVolume request. The checks on claim
// and parameters all come before that call, so a claim refused by them leaves no disk behind.
class VmdkProvisioner final : public Provisioner {
 public:
  VmdkProvisioner(VolumeHost* host, VolumeOptions options) : host_(host), options_(std::move(options)) {}

  base::Result<v1::PersistentVolume> Provision() override {
    // Stands in when the options carry no claim, so the code below can read an empty spec instead
    // of testing for null.
    static const v1::PersistentVolumeClaim kNoClaim;
    const auto& claim = options_.PVC ? *options_.PVC : kNoClaim;
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(claim, kAccessModes));
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloudProvider(host_->GetCloudProvider()));
    int64_t bytes = 0;
    if (auto it = claim.Spec.Resources.Requests.find("storage"); it != claim.Spec.Resources.Requests.end()) {
      bytes = it->second.Value();
    }
    VSphereVolumeOptions o;
    // Rounds up so the disk is never smaller than the claim: 1 byte becomes 1 KiB. A request of
    // 8Ei saturates at 2^63-1 bytes and still has to come out as 2^53 KiB, not as a negative size.
    o.CapacityKB = util::RoundUpToUnit(bytes, 1024);
    o.Tags = options_.CloudTags;
    o.Name = util::DynamicDiskName(options_.ClusterName, options_.PVName, 255);
    std::string fstype;
    for (const auto& [key, value] : options_.Parameters) {
      // The folded key is used for matching, so "DiskFormat" is taken as diskformat; the error for
      // an unknown option quotes the key as the class wrote it.
      const std::string k = util::ParameterKey(key);
      if (k == "diskformat") {
        o.DiskFormat = value;
      } else if (k == "datastore") {
        o.Datastore = value;
      } else if (k == "storagepolicyname") {
        UNICORV_V(4)("Setting StoragePolicyName as {}", base::strings::Quote(value));
        o.StoragePolicyName = value;
      } else if (k == "fstype") {
        UNICORV_V(4)("Setting fstype as {}", base::strings::Quote(value));
        fstype = value;
      } else {
        const Capability* cap = nullptr;
        for (const auto& c : Capabilities()) {
          if (k == c.key) cap = &c;
        }
        if (!cap) return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(key), kPluginName));
        UNICORV_ASSIGN_OR_RETURN(auto fragment, VsanFragment(*cap, value));
        // Fragments are joined in the order the parameters are walked, each with its own leading
        // space.
        o.VSANStorageProfileData += fragment;
      }
    }
    // The outer parentheses go on once, after the loop: diskstripes 2 and iopslimit +07 give `(
    // ("stripeWidth" i2) ("iopsLimit" i+07))`. The conflict with a policy name is also tested
    // here, since the two parameters can come in either order.
    if (!o.VSANStorageProfileData.empty()) {
      if (!o.StoragePolicyName.empty()) {
        return base::InvalidArgument(
            "Cannot specify storage policy capabilities along with storage policy name. Please specify only one.");
      }
      o.VSANStorageProfileData = "(" + o.VSANStorageProfileData + ")";
    }
    UNICORV_V(4)("VSANStorageProfileData in vsphere volume {}", base::strings::Quote(o.VSANStorageProfileData));
    if (claim.Spec.Selector) {
      return base::InvalidArgument("claim.Spec.Selector is not supported for dynamic provisioning on vSphere");
    }
    // Passed by pointer because the provider may fill in StoragePolicyID, which is copied to the
    // volume below.
    auto path = cloud->CreateVolume(&o);
    if (!path.ok()) {
      UNICORV_V(2)("Error creating vsphere volume: {}", path.status().message());
      return path.status();
    }
    UNICORV_V(2)("Successfully created vsphere volume {}", o.Name);
    auto pv = util::NewProvisionedVolume(options_, kAccessModes, "vsphere-volume-dynamic-provisioner", 0, {});
    // The volume reports the rounded size that was asked of the provider, not the claim's own
    // figure: a claim of 1 byte shows 1Ki.
    pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Ki", o.CapacityKB));
    auto& src = pv.Spec.PersistentVolumeSource.VsphereVolume.emplace();
    src.VolumePath = *path;
    src.FSType = fstype.empty() ? "ext4" : fstype;
    src.StoragePolicyName = o.StoragePolicyName;
    src.StoragePolicyID = o.StoragePolicyID;
    return pv;
  }

 private:
  VolumeHost* host_;
  VolumeOptions options_;
};

// Deletes one disk by its volume path. The volume name serves only to build GetPath.
class VmdkDeleter final : public Deleter {
 public:
  VmdkDeleter(VolumeHost* host, std::string vol_name, std::string volume_path)
      : host_(host), vol_name_(std::move(vol_name)), volume_path_(std::move(volume_path)) {}

  // The pod part is empty because a deleter works for a volume and not for a pod.
  std::string GetPath() const override {
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }

  // The provider's status is returned as it came, so a caller can still recognise the error for a
  // disk in use and tell it from other failures.
  base::Status Delete() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloudProvider(host_->GetCloudProvider()));
    if (auto st = cloud->DeleteVolume(volume_path_); !st.ok()) {
      UNICORV_V(2)("Error deleting vsphere volume {}: {}", volume_path_, st.message());
      return st;
    }
    UNICORV_V(2)("Successfully deleted vsphere volume {}", volume_path_);
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  std::string vol_name_, volume_path_;
};

}  // namespace

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, VolumeOptions options) {
  return std::make_unique<VmdkProvisioner>(host, std::move(options));
}
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, std::string vol_name, std::string volume_path) {
  return std::make_unique<VmdkDeleter>(host, std::move(vol_name), std::move(volume_path));
}

}  // namespace unicorv::pkg::volume::vsphere_volume
