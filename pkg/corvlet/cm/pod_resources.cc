/*
 * Turns CPU and memory amounts declared by a pod into cgroup shares, quota and limits, and parses
 * the memory reservation percentages for the QoS tiers. ResourceConfigForPod sums the pod's
 * resources, converts the CPU figures, and then lets the QoS class decide which of them are set.
 * The conversions round down and then apply a minimum.
 */
#include "pkg/corvlet/cm/pod_resources.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

// A resource that is not listed reads as 0, the same as one declared as 0.
int64_t MilliOf(const api::ResourceList& l, const char* name) {
  auto it = l.find(name);
  return it == l.end() ? 0 : it->second.MilliValue();
}
int64_t ValueOf(const api::ResourceList& l, const char* name) {
  auto it = l.find(name);
  return it == l.end() ? 0 : it->second.Value();
}

// All trailing percent signs are removed, so "50%%" gives 50.
base::Result<int64_t> ParsePercentage(std::string_view v) {
  if (!v.ends_with('%')) return base::InvalidArgument(fmt::format("percentage expected, got '{}'", v));
  std::string_view num = v;
  while (!num.empty() && num.back() == '%') num.remove_suffix(1);
  // from_chars reads a minus sign but no plus sign; a sign is taken once.
  if (num.starts_with('+') && !num.substr(1).starts_with('-')) num.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The number must use up the whole text: "5x%" stops at the x and is refused. The range is
  // checked only after that.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size())
    return base::InvalidArgument(fmt::format("invalid number in percentage '{}'", v));
  if (n < 0 || n > 100) return base::InvalidArgument("percentage must be between 0 and 100");
  return n;
}

// milli_cpu × per_cpu / 1000 in wide arithmetic: a CPU limit of some
// hundred billion CPUs passes validation, and its product overflows 64
// bits before the division. A quotient past 64 bits saturates, so the
// kernel refuses it rather than taking a wrapped (negative or small) one.
int64_t Scaled(int64_t milli_cpu, int64_t per_cpu) {
  __int128 v = static_cast<__int128>(milli_cpu) * per_cpu / kMilliCPUToCPU;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// 100 millicores give 102 shares (102.4 rounded down). 1 millicore gives 1, which is raised to the
// minimum of 2; negative input ends there too.
int64_t SharesFromMilliCPU(int64_t milli_cpu) {
  if (milli_cpu == 0) return kMinShares;
  int64_t shares = Scaled(milli_cpu, kSharesPerCPU);
  return shares < kMinShares ? kMinShares : shares;
}

// 250 millicores give 25000 per period of 100000. 5 millicores give 500, which is raised to 1000.
Quota QuotaFromMilliCPU(int64_t milli_cpu) {
  if (milli_cpu == 0) return {};
  int64_t quota = Scaled(milli_cpu, kQuotaPeriod);
  return {quota < kMinQuotaPeriod ? kMinQuotaPeriod : quota, kQuotaPeriod};
}

ResourceConfig ResourceConfigForPod(const v1::Pod& pod) {
  auto [requests, limits] = api::helper::PodRequestsAndLimits(pod);
  int64_t shares = SharesFromMilliCPU(MilliOf(requests, api::kResourceCPU));
  Quota quota = QuotaFromMilliCPU(MilliOf(limits, api::kResourceCPU));
  int64_t memory = ValueOf(limits, api::kResourceMemory);
  // One container without a limit clears the flag for the whole pod: the sum of the others would
  // otherwise cap a container that declared none.
  bool cpu_limits = true, memory_limits = true;
  for (const auto& c : pod.Spec.Containers) {
    if (MilliOf(c.Resources.Limits, api::kResourceCPU) == 0) cpu_limits = false;
    if (ValueOf(c.Resources.Limits, api::kResourceMemory) == 0) memory_limits = false;
  }
  // Fields not assigned below stay unset, which is different from a limit of 0.
  ResourceConfig rc;
  std::string qos = api::helper::GetPodQOS(pod);
  if (qos == api::kQOSGuaranteed) {
    rc.CpuShares = shares;
    rc.CpuQuota = quota.quota;
    rc.CpuPeriod = quota.period;
    rc.Memory = memory;
  } else if (qos == api::kQOSBurstable) {
    rc.CpuShares = shares;
    if (cpu_limits) {
      rc.CpuQuota = quota.quota;
      rc.CpuPeriod = quota.period;
    }
    if (memory_limits) rc.Memory = memory;
  } else {
    rc.CpuShares = kMinShares;
  }
  return rc;
}

// The first bad entry fails the whole map, and no partial result is returned. An empty map gives
// an empty result.
base::Result<std::map<std::string, int64_t>> ParseQOSReserved(const std::map<std::string, std::string>& m) {
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : m) {
    if (k != api::kResourceMemory) return base::InvalidArgument(fmt::format("cannot reserve {} resource", base::strings::Quote(k)));
    UNICORV_ASSIGN_OR_RETURN(int64_t p, ParsePercentage(v));
    out[k] = p;
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::cm
