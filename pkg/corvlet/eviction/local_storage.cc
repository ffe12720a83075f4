// Pods evicted for their own local storage, whatever the node's
// thresholds: an empty-dir volume over its size limit, or a container
// whose writable layer exceeds its overlay limit.
#include <fmt/format.h>

#include <map>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/eviction/manager.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using machinery::api::resource::Format;
using machinery::api::resource::Quantity;

constexpr char kOverlayLimit[] = "storage.corvane.internal/overlay";

// A missing figure counts as zero bytes, so a volume or layer that was not measured cannot exceed
// a positive limit.
Quantity Bytes(std::optional<uint64_t> n) { return Quantity::FromInt(static_cast<int64_t>(n.value_or(0)), Format::kBinarySI); }

}  // namespace

// Needs both callbacks set and both answering true; a critical pod that is not static can still be
// evicted.
bool Manager::CriticalStatic(const v1::Pod& pod) const {
  return deps_.critical && deps_.critical(pod) && deps_.is_static && deps_.is_static(pod);
}

// Measures every given pod against its own limits and returns those for which a kill was
// requested, so one pass may evict several. Without a summary nothing can be judged and none is
// evicted.
std::vector<std::shared_ptr<const v1::Pod>> Manager::LocalStorageEviction(
    const std::vector<std::shared_ptr<const v1::Pod>>& pods) {
  auto summary = deps_.summary->Get();
  if (!summary.ok()) {
    base::LogError("Could not get summary provider: {}", summary.status().message());
    return {};
  }
  StatsFunc stats(summary->Pods);
  std::vector<std::shared_ptr<const v1::Pod>> evicted;
  for (const auto& pod : pods) {
    const stats::PodStats* s = stats(*pod);
    // A pod without statistics is left alone in this pass.
    if (!s) continue;
    // The short circuit keeps a pod from being killed twice: the overlay check runs only if the
    // empty-dir check did not evict.
    if (EmptyDirLimitEviction(*s, *pod) || ContainerOverlayLimitEviction(*s, *pod)) evicted.push_back(pod);
  }
  return evicted;
}

bool Manager::EmptyDirLimitEviction(const stats::PodStats& stats, const v1::Pod& pod) {
  std::map<std::string, Quantity> used;
  // Usage is indexed by volume name, to be matched with the names in the pod's spec; for a
  // repeated name the first figure stays.
  for (const auto& v : stats.VolumeStats) used.emplace(v.Name, Bytes(v.Fs.UsedBytes));
  for (const auto& v : pod.Spec.Volumes) {
    const auto& dir = v.VolumeSource.EmptyDir;
    // Only empty-dir volumes with a positive limit are checked; a limit of zero or less means no
    // limit here.
    if (!dir || !dir->SizeLimit || dir->SizeLimit->Sign() <= 0) continue;
    auto u = used.find(v.Name);
    // Usage equal to the limit is allowed: with a limit of 1Gi, 1Gi stays and 2Gi is evicted.
    if (u == used.end() || u->second.Cmp(*dir->SizeLimit) <= 0) continue;
    return EvictPod(pod, "EmptyDir", fmt::format("emptyDir usage exceeds the limit {}",
                                                 base::strings::Quote(dir->SizeLimit->String())));
  }
  return false;
}

bool Manager::ContainerOverlayLimitEviction(const stats::PodStats& stats, const v1::Pod& pod) {
  std::map<std::string, Quantity> limits;
  for (const auto& c : pod.Spec.Containers) {
    auto it = c.Resources.Limits.find(kOverlayLimit);
    // A zero overlay limit is treated like an absent one.
    if (it != c.Resources.Limits.end() && it->second.Value() != 0) limits.emplace(c.Name, it->second);
  }
  for (const auto& c : stats.Containers) {
    auto limit = limits.find(c.Name);
    if (limit == limits.end()) continue;
    // A container without root file system figures counts as using nothing.
    Quantity used = Bytes(c.Rootfs ? c.Rootfs->UsedBytes : std::nullopt);
    // The limit is on the left here, so equality passes: 100Mi used under a 100Mi limit stays,
    // 200Mi does not.
    if (limit->second.Cmp(used) >= 0) continue;
    return EvictPod(pod, "containerOverlay",
                    fmt::format("container's overlay usage exceeds the limit {}",
                                base::strings::Quote(limit->second.String())));
  }
  return false;
}

// The kill status names the kind of resource, while the recorded event carries the detailed
// message with the limit.
bool Manager::EvictPod(const v1::Pod& pod, std::string_view resource, const std::string& message) {
  if (CriticalStatic(pod)) {
    base::LogError("eviction manager: cannot evict a critical pod {}", util::format::Pod(pod));
    return false;
  }
  v1::PodStatus status;
  status.Phase = api::kPodFailed;
  status.Message = fmt::format("The node was low on resource: {}.", resource);
  status.Reason = "Evicted";
  if (deps_.recorder) deps_.recorder->Event(machinery::runtime::Object::From(pod), "Warning", "Evicted", message);
  // A grace period of 0 is requested. A failed kill is only logged and the pod still counts as
  // evicted, so the pass ends and the loop waits for its cleanup.
  if (base::Status s = deps_.kill(pod, status, 0); !s.ok()) {
    base::LogError("eviction manager: pod {} failed to evict {}", util::format::Pod(pod), s.message());
  } else {
    base::LogInfo("eviction manager: pod {} is evicted successfully", util::format::Pod(pod));
  }
  return true;
}

}  // namespace unicorv::pkg::corvlet::eviction
