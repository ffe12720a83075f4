#include "pkg/volume/util/disk_provision.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "machinery/api/resource/quantity.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util {

int64_t ClaimRequestGiB(const v1::PersistentVolumeClaim& claim) {
  auto it = claim.Spec.Resources.Requests.find("storage");
  return it == claim.Spec.Resources.Requests.end() ? 0 : RoundUpToGiB(it->second.Value());
}

base::Result<int> ProviderGiB(int64_t gib, std::string_view disk) {
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (gib > kMax) {
    return base::InvalidArgument(
        fmt::format("requested size {} GiB is larger than the {} GiB {} can be", gib, kMax, disk));
  }
  return static_cast<int>(gib);
}

base::Status CheckClaimAccessModes(const v1::PersistentVolumeClaim& claim, const std::vector<std::string>& modes) {
  return CheckAccessModes(modes, claim.Spec.AccessModes);
}

std::string DynamicDiskName(const std::string& cluster, const std::string& pv, size_t max) {
  std::string prefix = cluster + "-dynamic";
  if (pv.size() + 1 + prefix.size() > max) prefix.resize(pv.size() + 1 < max ? max - 1 - pv.size() : 0);
  return prefix + "-" + pv;
}

std::string ParameterKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

v1::PersistentVolume NewProvisionedVolume(const VolumeOptions& options, const std::vector<std::string>& modes,
                                          const std::string& created_by, int64_t gib,
                                          const std::map<std::string, std::string>& labels) {
  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = options.PVName;
  pv.ObjectMeta.Annotations = {{"corvane.internal/createdby", created_by}};
  pv.ObjectMeta.Labels = labels;
  pv.Spec.PersistentVolumeReclaimPolicy = options.PersistentVolumeReclaimPolicy;
  const bool claimed = options.PVC && !options.PVC->Spec.AccessModes.empty();
  pv.Spec.AccessModes = claimed ? options.PVC->Spec.AccessModes : modes;
  pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", gib));
  return pv;
}

}  // namespace unicorv::pkg::volume::util
