// New EBS volumes for claims (the class parameters become the provider's
// volume options) and their deletion.
#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/volume/aws_ebs/plugin.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/disk_provision.h"

namespace unicorv::pkg::volume::aws_ebs {

// The limit is counted in characters, not bytes, so a name in a multi-byte script may take more
// than 255 bytes but is never cut inside a character.
std::string VolumeNameTag(const std::string& cluster, const std::string& pv) {
  return util::DynamicDiskName(cluster, pv, 255, util::NameWidth::kCharacters);
}

namespace {

// A decimal int; a sign may lead it, "+" as well as "-".
std::optional<int> ParseInt(std::string_view v) {
  auto n = base::strings::ParseDecimalInt(v);
  // The range is checked before the cast, so 2147483648 gives no value instead of wrapping to a
  // negative number.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

// Accepts these twelve spellings exactly. Others, such as "yes", "tRUE" or an empty string, give
// no value, which the caller reports as an error and does not take for false.
std::optional<bool> ParseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Serves one claim, described by its own copy of the options. The provider is looked up when
// Provision() runs, so a host without one fails there and not at construction.
class EbsProvisioner final : public Provisioner {
 public:
  EbsProvisioner(VolumeHost* host, std::vector<std::string> modes, VolumeOptions options)
      : host_(host), modes_(std::move(modes)), options_(std::move(options)) {}

  base::Result<v1::PersistentVolume> Provision() override {
    // Options without a claim are treated as an empty claim. It is static so that the reference
    // below can bind to either object without a copy.
    static const v1::PersistentVolumeClaim kNoClaim;
    const auto& claim = options_.PVC ? *options_.PVC : kNoClaim;
    // Comes before anything at the provider, so a claim with an unsupported mode leaves no disk
    // behind.
    UNICORV_RETURN_IF_ERROR(util::CheckClaimAccessModes(claim, modes_));
    auto created = CreateVolume(claim);
    if (!created.ok()) {
      base::LogError("Provision failed: {}", created.status().message());
      return created.status();
    }
    const auto& [id, gib, labels] = *created;
    auto pv = util::NewProvisionedVolume(options_, modes_, "aws-ebs-dynamic-provisioner", gib, labels);
    auto& src = pv.Spec.PersistentVolumeSource.AWSElasticBlockStore.emplace();
    src.VolumeID = id;
    // The file system is fixed: "fsType" is not among the accepted parameters and is refused as an
    // unknown option.
    src.FSType = "ext4";
    return pv;
  }

 private:
  // Returns the new volume's ID, its size in GiB and its labels. Parameters, size and selector are
  // checked before CreateDisk, so a claim refused by those checks costs nothing at the provider.
  base::Result<std::tuple<std::string, int64_t, std::map<std::string, std::string>>> CreateVolume(
      const v1::PersistentVolumeClaim& claim) {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_));
    // A reference, so the tag is written into options_ itself; a "Name" that was already among the
    // tags is replaced.
    auto& tags = options_.CloudTags;
    tags["Name"] = VolumeNameTag(options_.ClusterName, options_.PVName);
    // The request is rounded up to whole GiB: 500Mi gives 1 and 1.5Gi gives 2. This figure also
    // becomes the persistent volume's capacity, so the volume states what was created and not what
    // was asked for.
    const int64_t gib = util::ClaimRequestGiB(claim);
    aws::VolumeOptions o;
    UNICORV_ASSIGN_OR_RETURN(o.CapacityGB, util::ProviderGiB(gib, "an AWS EBS volume"));
    o.Tags = tags;
    o.PVCName = claim.ObjectMeta.Name;
    for (const auto& [key, value] : options_.Parameters) {
      // The normalised key makes "Type" and "ZONE" match the names below, while the error for an
      // unknown option quotes the key as the class wrote it.
      const std::string k = util::ParameterKey(key);
      if (k == "type") {
        o.VolumeType = value;
      } else if (k == "zone") {
        // Presence is kept apart from the value, so a zone given as a blank string is rejected as
        // invalid and not mistaken for one left out.
        o.ZonePresent = true;
        o.AvailabilityZone = value;
      } else if (k == "zones") {
        o.ZonesPresent = true;
        o.AvailabilityZones = value;
      } else if (k == "iopspergb") {
        auto n = ParseInt(value);
        if (!n) {
          return base::InvalidArgument(fmt::format(
              "invalid iopsPerGB value {}, must be integer between 1 and 30: invalid syntax", base::strings::Quote(value)));
        }
        o.IOPSPerGB = *n;
      } else if (k == "encrypted") {
        auto b = ParseBool(value);
        if (!b) {
          return base::InvalidArgument(fmt::format(
              "invalid encrypted boolean value {}, must be true or false: invalid syntax", base::strings::Quote(value)));
        }
        o.Encrypted = *b;
      } else if (k == "kmskeyid") {
        o.KmsKeyId = value;
      } else {
        return base::InvalidArgument(fmt::format("invalid option {} for volume plugin {}", base::strings::Quote(key), kPluginName));
      }
    }
    // Can be decided only after the loop, as the two keys may come in either order.
    if (o.ZonePresent && o.ZonesPresent) {
      return base::InvalidArgument("both zone and zones StorageClass parameters must not be used at the same time");
    }
    if (claim.Spec.Selector) {
      return base::InvalidArgument("claim.Spec.Selector is not supported for dynamic provisioning on AWS");
    }
    auto name = cloud->CreateDisk(o);
    if (!name.ok()) {
      UNICORV_V(2)("Error creating EBS Disk volume: {}", name.status().message());
      return name.status();
    }
    UNICORV_V(2)("Successfully created EBS Disk volume {}", *name);
    std::map<std::string, std::string> labels;
    if (auto l = cloud->GetVolumeLabels(*name); l.ok()) {
      labels = std::move(*l);
    } else {
      // The disk exists by now, so missing labels are logged and not returned as an error. Failing
      // here would leave a disk that no persistent volume refers to.
      base::LogError("error building labels for new EBS volume {}: {}", base::strings::Quote(*name), l.status().message());
    }
    return std::tuple{*name, gib, labels};
  }

  VolumeHost* host_;
  std::vector<std::string> modes_;
  VolumeOptions options_;
};

// Deletes one volume by its ID. The host is borrowed and must outlive the deleter; the volume name
// serves just for GetPath.
class EbsDeleter final : public Deleter {
 public:
  EbsDeleter(VolumeHost* host, std::string vol_name, std::string volume_id)
      : host_(host), vol_name_(std::move(vol_name)), volume_id_(std::move(volume_id)) {}

  std::string GetPath() const override {
    // A deleter belongs to no pod, so the pod part of the path is empty.
    return host_->GetPodVolumeDir("", pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }

  base::Status Delete() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_));
    auto deleted = cloud->DeleteDisk(volume_id_);
    if (!deleted.ok()) {
      UNICORV_V(2)("Error deleting EBS Disk volume {}: {}", volume_id_, deleted.status().message());
      // Passed on unchanged, so that a caller can still recognise a volume that is in use.
      return deleted.status();
    }
    // False means the volume was already gone. That is success too, which makes Delete()
    // repeatable.
    if (*deleted) {
      UNICORV_V(2)("Successfully deleted EBS Disk volume {}", volume_id_);
    } else {
      UNICORV_V(2)("Successfully deleted EBS Disk volume {} (actually already deleted)", volume_id_);
    }
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  std::string vol_name_, volume_id_;
};

}  // namespace

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, const VolumePlugin& plugin, VolumeOptions options) {
  // The access modes belong to the persistent-volume interface, so the plug-in must implement it;
  // a cast to a reference throws std::bad_cast otherwise.
  auto modes = dynamic_cast<const PersistentVolumePlugin&>(plugin).GetAccessModes();
  return std::make_unique<EbsProvisioner>(host, std::move(modes), std::move(options));
}

std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, std::string vol_name, std::string volume_id) {
  return std::make_unique<EbsDeleter>(host, std::move(vol_name), std::move(volume_id));
}

}  // namespace unicorv::pkg::volume::aws_ebs
