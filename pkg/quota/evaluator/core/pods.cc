/*
 * Computes what a pod costs against a quota, which scopes it falls under and whether it may be
 * admitted under the required resources. Everything rests on one translation from a container's
 * requests and limits to quota names: usage combines its results, the best-effort test asks
 * whether they are empty, and the constraints look for names absent from them. A change to that
 * translation therefore affects all three.
 */
#include "pkg/quota/evaluator/core/pods.h"

#include <algorithm>

#include "pkg/api/validation/resources.h"
#include "pkg/quota/evaluator/core/resource_names.h"

namespace unicorv::pkg::quota::evaluator::core {

namespace {

// Holds just the names that a container can state. "pods" is left out and handled separately,
// since it counts the pod itself.
constexpr const char* kComputeNames[] = {kCPU, kMemory, kRequestsCPU, kRequestsMemory, kLimitsCPU, kLimitsMemory};

// One container's requests and limits under the quota names.
ResourceList ContainerUsage(const api::Container& c) {
  ResourceList out;
  const auto& req = c.Resources.Requests;
  const auto& lim = c.Resources.Limits;
  // A request is entered under both the bare and the prefixed name, so a quota may use either. A
  // request of 100m cpu gives cpu=100m and requests.cpu=100m. An explicit zero also makes an
  // entry, which counts as stating the resource.
  if (auto it = req.find(api::kResourceCPU); it != req.end()) out[kCPU] = out[kRequestsCPU] = it->second;
  if (auto it = req.find(api::kResourceMemory); it != req.end()) out[kMemory] = out[kRequestsMemory] = it->second;
  if (auto it = lim.find(api::kResourceCPU); it != lim.end()) out[kLimitsCPU] = it->second;
  if (auto it = lim.find(api::kResourceMemory); it != lim.end()) out[kLimitsMemory] = it->second;
  return out;
}

// Raises each of `total`'s names to at least the value in `floor`.
void RaiseTo(ResourceList& total, const ResourceList& floor) {
  for (const auto& [name, q] : floor) {
    auto it = total.find(name);
    // A name that the total lacks is taken over as it is, so a resource set only by an init
    // container is still charged.
    if (it == total.end()) {
      total.emplace(name, q);
    } else if (q.Cmp(it->second) > 0) {
      it->second = q;
    }
  }
}

// A deadline of zero counts as terminating, while an absent or negative one does not.
bool IsTerminating(const api::Pod& pod) {
  return pod.Spec.ActiveDeadlineSeconds.has_value() && *pod.Spec.ActiveDeadlineSeconds >= 0;
}

}  // namespace

// The containers must be summed before the init containers raise the total. With a 1Gi container
// and a 3Gi init container this gives 3Gi, whereas the reverse order would give 4Gi. Init
// containers are compared one at a time and never added to each other.
ResourceList PodUsage(const api::Pod& pod) {
  if (pod.Status.Phase == api::kPodFailed || pod.Status.Phase == api::kPodSucceeded) return {};
  ResourceList total;
  for (const auto& c : pod.Spec.Containers) total = Add(total, ContainerUsage(c));
  for (const auto& c : pod.Spec.InitContainers) RaiseTo(total, ContainerUsage(c));
  total[kPods] = Count(1);
  return total;
}

// Tests for the presence of entries, not their size, so a request of zero already makes a pod not
// best effort. A pod with no containers at all counts as best effort.
bool IsBestEffort(const api::Pod& pod) {
  auto none = [](const api::Container& c) { return ContainerUsage(c).empty(); };
  return std::all_of(pod.Spec.Containers.begin(), pod.Spec.Containers.end(), none) &&
         std::all_of(pod.Spec.InitContainers.begin(), pod.Spec.InitContainers.end(), none);
}

std::vector<std::string> PodEvaluator::MatchingResources(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n == kPods || std::any_of(std::begin(kComputeNames), std::end(kComputeNames),
                                  [&](const char* k) { return n == k; })) {
      out.push_back(n);
    }
  }
  return out;
}

bool PodEvaluator::MatchesScope(const std::string& scope, const Object& obj) const {
  const auto* pod = obj.As<api::Pod>();
  // Tested before any scope, so that an object of another type does not match the negated scopes
  // either.
  if (!pod) return false;
  if (scope == api::kResourceQuotaScopeTerminating) return IsTerminating(*pod);
  if (scope == api::kResourceQuotaScopeNotTerminating) return !IsTerminating(*pod);
  if (scope == api::kResourceQuotaScopeBestEffort) return IsBestEffort(*pod);
  if (scope == api::kResourceQuotaScopeNotBestEffort) return !IsBestEffort(*pod);
  return false;
}

base::Status PodEvaluator::Constraints(const std::vector<std::string>& required, const Object& obj) const {
  const auto* pod = obj.As<api::Pod>();
  if (!pod) return base::InvalidArgument("unexpected object of type " + obj.TypeName() + " for pod quota");
  // Admission runs before the pod's own validation: resources that would not
  // pass it (a negative request, say) must not be charged against the quota.
  namespace validation = api::validation;
  namespace field = machinery::util::validation::field;
  // Errors from both container lists are gathered here before returning, so one refusal names
  // every invalid field.
  field::ErrorList invalid;
  const auto check = [&](const std::vector<api::Container>& list, const char* name) {
    const field::Path path = field::NewPath("spec", name);
    for (size_t i = 0; i < list.size(); ++i) {
      field::Append(invalid, validation::ValidateResourceRequirements(
                                 list[i].Resources, path.Index(static_cast<int64_t>(i)).Child("resources")));
    }
  };
  check(pod->Spec.Containers, "containers");
  check(pod->Spec.InitContainers, "initContainers");
  if (!invalid.empty()) return base::InvalidArgument(field::ToAggregate(invalid).Text());
  std::set<std::string> compute;
  for (const auto& n : required) {
    // Names that belong to other evaluators, such as "secrets", are dropped here, as no container
    // could ever satisfy them.
    if (n != kPods && !MatchingResources({n}).empty()) compute.insert(n);
  }
  if (compute.empty()) return {};
  // A set, so a name that several containers lack is reported once and the message comes out in
  // sorted order.
  std::set<std::string> missing;
  for (const auto& c : pod->Spec.Containers) {
    const ResourceList usage = ContainerUsage(c);
    for (const auto& n : compute) {
      if (!usage.contains(n)) missing.insert(n);
    }
  }
  if (missing.empty()) return {};
  std::string names;
  for (const auto& n : missing) names += (names.empty() ? "" : ",") + n;
  return base::InvalidArgument("must specify " + names);
}

// An object of another type is an error, whereas a finished pod succeeds with an empty list.
base::Result<ResourceList> PodEvaluator::Usage(const Object& obj) const {
  const auto* pod = obj.As<api::Pod>();
  if (!pod) return base::InvalidArgument("unexpected object of type " + obj.TypeName() + " for pod quota");
  return PodUsage(*pod);
}

}  // namespace unicorv::pkg::quota::evaluator::core
