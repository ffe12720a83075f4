/*
 * Holds the steps a disk provisioner strings together: read the claim's size, narrow it to the
 * provider's int, check access modes, build a disk name and describe the result as a persistent
 * volume. The functions share no state and work only on their arguments, so the caller sets the
 * order. Failures come back as a status from the size and mode checks.
 */
#include "pkg/volume/util/disk_provision.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/strings/utf8.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util {

int64_t ClaimRequestGiB(const v1::PersistentVolumeClaim& claim) {
  auto it = claim.Spec.Resources.Requests.find("storage");
  return it == claim.Spec.Resources.Requests.end() ? 0 : RoundUpToGiB(it->second.Value());
}

base::Result<int> ProviderGiB(int64_t gib, std::string_view disk) {
  // With a 32-bit int the limit is 2147483647, so 2147483648 is refused before the cast below
  // could change its value.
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

namespace {

// The byte length of the first `n` units of s (all of s when shorter).
size_t HeadBytes(std::string_view s, size_t n, NameWidth width) {
  if (width == NameWidth::kBytes) return std::min(n, s.size());
  size_t at = 0;
  // At least one byte is taken per step, so the loop moves on even where RuneLen gives 0.
  for (size_t i = 0; i < n && at < s.size(); ++i) at += std::max<size_t>(1, base::strings::RuneLen(s, at));
  return at;
}

size_t Width(std::string_view s, NameWidth width) {
  if (width == NameWidth::kBytes) return s.size();
  size_t n = 0;
  for (size_t at = 0; at < s.size(); ++n) at += std::max<size_t>(1, base::strings::RuneLen(s, at));
  return n;
}

}  // namespace

std::string DynamicDiskName(const std::string& cluster, const std::string& pv, size_t max, NameWidth width) {
  std::string prefix = cluster + "-dynamic";
  const size_t pv_width = Width(pv, width);
  if (pv_width + 1 + Width(prefix, width) > max) {
    // Only the prefix is cut, since the volume's name tells disks apart. With max 20, cluster
    // "prod" and pv "pvc-12345", 9 + 1 + 12 exceeds 20, so the prefix keeps 10:
    // "prod-dynam-pvc-12345". The test before the subtraction keeps the unsigned result from
    // wrapping.
    prefix.resize(HeadBytes(prefix, pv_width + 1 < max ? max - 1 - pv_width : 0, width));
  }
  return prefix + "-" + pv;
}

std::string ParameterKey(std::string key) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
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
  // The claim pointer may be null, so it is tested before its modes are read.
  const bool claimed = options.PVC && !options.PVC->Spec.AccessModes.empty();
  pv.Spec.AccessModes = claimed ? options.PVC->Spec.AccessModes : modes;
  pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(fmt::format("{}Gi", gib));
  return pv;
}

}  // namespace unicorv::pkg::volume::util
