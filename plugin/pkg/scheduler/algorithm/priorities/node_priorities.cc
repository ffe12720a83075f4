/*
 * Scores one node at a time for a pod through map functions. Node affinity and taint toleration
 * first return raw sums, and their reduce functions must then run over the whole list, because the
 * largest sum sets the scale. The resource, node affinity and taint functions take pod-side values
 * from the metadata if it is a PriorityMetadata and derive them from the pod otherwise, so both
 * paths have to agree. A null NodeInfo, or one without a node, gives the node-not-found error
 * before anything else is read.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/node_priorities.h"

#include <cmath>

#include "base/log.h"
#include "pkg/api/helper/helpers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"
#include "plugin/pkg/scheduler/algorithm/predicates/metadata.h"
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

namespace api = ::unicorv::pkg::api;

namespace {

// These bounds apply to the summed size over the pod's containers, not to a single image.
constexpr int64_t kMinImgSize = 23LL * 1024 * 1024;
constexpr int64_t kMaxImgSize = 1000LL * 1024 * 1024;

schedulercache::Resource PodRequest(const v1::Pod& pod, const Metadata* meta) {
  if (const auto* m = AsPriorityMetadata(meta)) return m->nonZeroRequest;
  return GetNonZeroRequests(pod);
}

// The share of capacity left free, in tenths and rounded down: 1000 requested of 4000 gives 3000 *
// 10 / 4000 = 7.
int64_t UnusedScore(int64_t requested, int64_t capacity, const std::string& node) {
  // Has to come before the division below; it also keeps zero capacity from being logged as
  // exceeded.
  if (capacity == 0) return 0;
  if (requested > capacity) {
    UNICORV_V(10)("Combined requested resources {} from existing pods exceeds capacity {} on node {}", requested,
                  capacity, node);
    return 0;
  }
  // Multiplies before dividing, since 3000 / 4000 alone would already be 0 in integers.
  return ((capacity - requested) * kMaxPriority) / capacity;
}

// The share of capacity in use: 1000 of 4000 gives 2. A request equal to capacity scores 10, but
// one unit more scores 0, so an overfull node never ranks as the best packed one.
int64_t UsedScore(int64_t requested, int64_t capacity, const std::string& node) {
  if (capacity == 0) return 0;
  if (requested > capacity) {
    UNICORV_V(10)("Combined requested resources {} from existing pods exceeds capacity {} on node {}", requested,
                  capacity, node);
    return 0;
  }
  return (requested * kMaxPriority) / capacity;
}

struct Totals {
  int64_t cpu_capacity, memory_capacity, cpu_requested, memory_requested;
};

// Adds the incoming pod to what the node already holds, so scores describe the node as if the pod
// were placed there. The initializers follow the field order of Totals; all fields have one type,
// so a swap would still compile.
Totals TotalsOf(const schedulercache::Resource& request, const NodeInfo& info) {
  const auto& a = info.AllocatableResource();
  const auto& nz = info.NonZeroRequest();
  return {a.MilliCPU, a.Memory, schedulercache::AddAmounts(request.MilliCPU, nz.MilliCPU),
          schedulercache::AddAmounts(request.Memory, nz.Memory)};
}

using ScoreFn = int64_t (*)(int64_t, int64_t, const std::string&);

// Scores cpu and memory apart and averages them in integers: 7 and 5 give 6, 2 and 5 give 3. A
// resource over capacity contributes 0 but does not void the other one.
base::Result<HostPriority> RequestedPriority(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info,
                                             ScoreFn score, const char* name) {
  if (!info || !info->Node()) return predicates::NodeNotFoundError();
  const std::string& node = info->Node()->ObjectMeta.Name;
  Totals t = TotalsOf(PodRequest(pod, meta), *info);
  int64_t cpu = score(t.cpu_requested, t.cpu_capacity, node);
  int64_t memory = score(t.memory_requested, t.memory_capacity, node);
  UNICORV_V(10)(
      "{} -> {}: {}, capacity {} millicores {} memory bytes, total request {} millicores {} memory bytes, score {} "
      "CPU {} memory",
      pod.ObjectMeta.Name, node, name, t.cpu_capacity, t.memory_capacity, t.cpu_requested, t.memory_requested, cpu,
      memory);
  return HostPriority{node, (cpu + memory) / 2};
}

// Zero capacity counts as fully used, which makes the balance score 0.
double Fraction(int64_t requested, int64_t capacity) {
  if (capacity == 0) return 1;
  return static_cast<double>(requested) / static_cast<double>(capacity);
}

// The size of the first node image with a name equal to the container's
// image reference, byte for byte (another tag or digest is another image);
// 0 when the node holds none.
int64_t CheckContainerImageOnNode(const v1::Node& node, const v1::Container& container) {
  for (const auto& image : node.Status.Images) {
    for (const auto& name : image.Names) {
      if (name == container.Image) return image.SizeBytes;
    }
  }
  return 0;
}

// The soft taints ("PreferNoSchedule") that no toleration tolerates.
int64_t CountIntolerableTaintsPreferNoSchedule(const std::vector<v1::Taint>& taints,
                                               const std::vector<v1::Toleration>& tolerations) {
  int64_t count = 0;
  for (const auto& taint : taints) {
    // Taints with other effects are left out of the count, tolerated or not.
    if (taint.Effect != api::kTaintEffectPreferNoSchedule) continue;
    if (!api::helper::TolerationsTolerateTaint(tolerations, taint)) count++;
  }
  return count;
}

// `info` holds a node.
HostPriority CalculateBalancedResourceAllocation(const v1::Pod& pod, const schedulercache::Resource& request,
                                                 const NodeInfo& info) {
  const std::string& node = info.Node()->ObjectMeta.Name;
  Totals t = TotalsOf(request, info);
  double cpu = Fraction(t.cpu_requested, t.cpu_capacity);
  double memory = Fraction(t.memory_requested, t.memory_capacity);
  int64_t score = 0;
  // A resource at or above capacity scores 0 even if both fractions are equal; two full resources
  // are not taken as balance.
  if (cpu < 1 && memory < 1) {
    double diff = std::abs(cpu - memory);
    // Fractions 0.25 and 0.5 differ by 0.25, so 10 - 2.5 = 7.5 is cut to 7; equal fractions give
    // 10.
    score = static_cast<int64_t>(kMaxPriority - diff * kMaxPriority);
  }
  UNICORV_V(10)(
      "{} -> {}: Balanced Resource Allocation, capacity {} millicores {} memory bytes, total request {} millicores {} "
      "memory bytes, score {}",
      pod.ObjectMeta.Name, node, t.cpu_capacity, t.memory_capacity, t.cpu_requested, t.memory_requested, score);
  return HostPriority{node, score};
}

}  // namespace

base::Result<HostPriority> LeastRequestedPriorityMap(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info) {
  return RequestedPriority(pod, meta, info, UnusedScore, "Least Requested Priority");
}

base::Result<HostPriority> MostRequestedPriorityMap(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info) {
  return RequestedPriority(pod, meta, info, UsedScore, "Most Requested Priority");
}

base::Result<HostPriority> BalancedResourceAllocationMap(const v1::Pod& pod, const Metadata* meta,
                                                         const NodeInfo* info) {
  // The helper dereferences the node without a test of its own, so the check must stay in front of
  // it.
  if (!info || !info->Node()) return predicates::NodeNotFoundError();
  return CalculateBalancedResourceAllocation(pod, PodRequest(pod, meta), *info);
}

base::Result<HostPriority> ImageLocalityPriorityMap(const v1::Pod& pod, const Metadata*, const NodeInfo* info) {
  if (!info || !info->Node()) return predicates::NodeNotFoundError();
  const v1::Node& node = *info->Node();
  int64_t sum = 0;
  // Adds per container, so an image used by two containers counts twice.
  for (const auto& c : pod.Spec.Containers) sum += CheckContainerImageOnNode(node, c);
  int64_t score = 0;
  if (sum >= kMaxImgSize) {
    score = kMaxPriority;
  } else if (sum >= kMinImgSize) {
    // The + 1 sets a reached lower bound apart from "too small": exactly 23 MiB gives 0 + 1 = 1,
    // and 500 MiB gives 10 * 477 / 977 = 4, plus 1 = 5. The result stays within 10, as the
    // quotient is at most 9 below the upper bound.
    score = (kMaxPriority * (sum - kMinImgSize)) / (kMaxImgSize - kMinImgSize) + 1;
  }
  return HostPriority{node.ObjectMeta.Name, score};
}

base::Result<HostPriority> CalculateNodeAffinityPriorityMap(const v1::Pod& pod, const Metadata* meta,
                                                            const NodeInfo* info) {
  if (!info || !info->Node()) return predicates::NodeNotFoundError();
  const v1::Node& node = *info->Node();
  std::optional<v1::Affinity> own;
  // Points at the metadata's affinity or at the local one, so the metadata path makes no copy.
  // `own` is declared outside the branch to outlive the pointer.
  const std::optional<v1::Affinity>* affinity;
  if (const auto* m = AsPriorityMetadata(meta)) {
    affinity = &m->affinity;
  } else {
    own = schedulercache::ReconcileAffinity(pod);
    affinity = &own;
  }
  int64_t count = 0;
  if (*affinity && (*affinity)->NodeAffinity) {
    for (const auto& term : (*affinity)->NodeAffinity->PreferredDuringSchedulingIgnoredDuringExecution) {
      // Skipped before the expressions are parsed, so a malformed term of weight 0 does no harm,
      // while the same term with weight 1 fails the call.
      if (term.Weight == 0) continue;
      UNICORV_ASSIGN_OR_RETURN(auto selector,
                               api::helper::NodeSelectorRequirementsAsSelector(term.Preference.MatchExpressions));
      if (selector.Matches(node.ObjectMeta.Labels)) count += term.Weight;
    }
  }
  // A raw sum of matching weights, such as 2 + 3 = 5, that may exceed 10 until the reduce step has
  // run.
  return HostPriority{node.ObjectMeta.Name, count};
}

base::Status CalculateNodeAffinityPriorityReduce(const v1::Pod& pod, const Metadata*, const NodeInfoMap&,
                                                 HostPriorityList* result) {
  int64_t max_count = 0;
  for (const auto& hp : *result) max_count = std::max(max_count, hp.Score);
  for (auto& hp : *result) {
    // Divides as double, because integer division would turn each score below the maximum into 0.
    // Sums 1 and 3 become 3 and 10. If no node matched, the maximum is 0 and all nodes get 0.
    hp.Score = max_count > 0 ? static_cast<int64_t>(kMaxPriority * (static_cast<double>(hp.Score) / max_count)) : 0;
    UNICORV_V(10)("{} -> {}: NodeAffinityPriority, Score: ({})", pod.ObjectMeta.Name, hp.Host, hp.Score);
  }
  return {};
}

std::pair<PriorityMapFunction, PriorityReduceFunction> NewNodeLabelPriority(std::string label, bool presence) {
  PriorityMapFunction map = [label = std::move(label), presence](const v1::Pod&, const Metadata*,
                                                                  const NodeInfo* info) -> base::Result<HostPriority> {
    if (!info || !info->Node()) return predicates::NodeNotFoundError();
    const v1::Node& node = *info->Node();
    bool has = node.ObjectMeta.Labels.contains(label);
    // Only the key counts, not its value. The result is already 0 or 10, which is why the reduce
    // function below is null.
    return HostPriority{node.ObjectMeta.Name, has == presence ? kMaxPriority : 0};
  };
  return {std::move(map), nullptr};
}

base::Result<HostPriority> CalculateNodePreferAvoidPodsPriorityMap(const v1::Pod& pod, const Metadata*,
                                                                   const NodeInfo* info) {
  if (!info || !info->Node()) return predicates::NodeNotFoundError();
  const v1::Node& node = *info->Node();
  const auto* controller = util::GetControllerRef(pod);
  // Pods without a controller, or with one of another kind, get the full score without the
  // annotation being read.
  if (!controller || (controller->Kind != "ReplicationController" && controller->Kind != "ReplicaSet")) {
    return HostPriority{node.ObjectMeta.Name, kMaxPriority};
  }
  auto avoids = api::helper::GetAvoidPodsFromNodeAnnotations(node.ObjectMeta.Annotations);
  // An annotation that cannot be decoded counts as no avoid list, so it neither fails the call nor
  // lowers the node.
  if (!avoids.ok()) return HostPriority{node.ObjectMeta.Name, kMaxPriority};
  for (const auto& entry : avoids->PreferAvoidPods) {
    const auto& c = entry.PodSignature.PodController;
    // Kind and UID must both match; the controller's name is not compared. Entries without a
    // controller are passed over.
    if (c && c->Kind == controller->Kind && c->UID == controller->UID) return HostPriority{node.ObjectMeta.Name, 0};
  }
  return HostPriority{node.ObjectMeta.Name, kMaxPriority};
}

base::Result<HostPriority> ComputeTaintTolerationPriorityMap(const v1::Pod& pod, const Metadata* meta,
                                                             const NodeInfo* info) {
  if (!info || !info->Node()) return predicates::NodeNotFoundError();
  const v1::Node& node = *info->Node();
  std::vector<v1::Toleration> own;
  const std::vector<v1::Toleration>* tolerations;
  if (const auto* m = AsPriorityMetadata(meta)) {
    tolerations = &m->podTolerations;
  } else {
    own = GetAllTolerationPreferNoSchedule(pod.Spec.Tolerations);
    tolerations = &own;
  }
  // A count in which lower is better; the reduce step turns it round.
  return HostPriority{node.ObjectMeta.Name, CountIntolerableTaintsPreferNoSchedule(node.Spec.Taints, *tolerations)};
}

base::Status ComputeTaintTolerationPriorityReduce(const v1::Pod& pod, const Metadata*, const NodeInfoMap&,
                                                  HostPriorityList* result) {
  int64_t max_count = 0;
  for (const auto& hp : *result) max_count = std::max(max_count, hp.Score);
  for (auto& hp : *result) {
    // Counts 0, 1 and 3 become 10, 6 (6.67 cut off) and 0. Without any untolerated soft taint all
    // nodes get 10, unlike node affinity, where all zeros stay 0.
    hp.Score = max_count > 0
                   ? static_cast<int64_t>(kMaxPriority * (1.0 - static_cast<double>(hp.Score) / max_count))
                   : kMaxPriority;
    UNICORV_V(10)("{} -> {}: Taint Toleration Priority, Score: ({})", pod.ObjectMeta.Name, hp.Host, hp.Score);
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
