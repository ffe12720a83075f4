/*
 * Works out what services, claims and plainly counted objects cost against a quota. The base class
 * charges one unit of a single name, and the service and claim evaluators replace the name
 * matching and the usage to add further names. Each usage method first passes the object through
 * the shared type check, and only then reads its fields.
 */
#include "pkg/quota/evaluator/core/object_count.h"

#include <algorithm>

#include "pkg/quota/evaluator/core/resource_names.h"

namespace unicorv::pkg::quota::evaluator::core {

using server::admission::Operation;

namespace {

// Filters the caller's names, so their order and any duplicates survive, and unknown names are
// dropped without an error.
std::vector<std::string> Pick(const std::vector<std::string>& names, std::initializer_list<const char*> known) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (std::any_of(known.begin(), known.end(), [&](const char* k) { return n == k; })) out.push_back(n);
  }
  return out;
}

}  // namespace

std::vector<std::string> ObjectCountEvaluator::MatchingResources(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n == resource_name_) out.push_back(n);
  }
  return out;
}

// Has to run before an object is viewed as a concrete type, because the usage methods below
// dereference that view without testing it for null.
base::Status ObjectCountEvaluator::CheckType(const Object& obj) const {
  if (obj.type() != type_) {
    return base::InvalidArgument("unexpected object of type " + obj.TypeName() + " for " + gk_.String() + " quota");
  }
  return {};
}

base::Result<ResourceList> ObjectCountEvaluator::Usage(const Object& obj) const {
  if (auto s = CheckType(obj); !s.ok()) return s;
  return ResourceList{{resource_name_, Count(1)}};
}

ServiceEvaluator::ServiceEvaluator()
    : ObjectCountEvaluator({"", "Service"}, machinery::reflect::TypeOf<api::Service>(), kServices) {}

bool ServiceEvaluator::Handles(Operation op) const { return op == Operation::kCreate || op == Operation::kUpdate; }

std::vector<std::string> ServiceEvaluator::MatchingResources(const std::vector<std::string>& names) const {
  return Pick(names, {kServices, kServicesNodePorts, kServicesLoadBalancers});
}

base::Result<ResourceList> ServiceEvaluator::Usage(const Object& obj) const {
  if (auto s = CheckType(obj); !s.ok()) return s;
  const auto& spec = obj.As<api::Service>()->Spec;
  // All three names are present for every service, with zero where nothing is used, so a change of
  // type shows up as a changed amount and not as a vanished name.
  ResourceList out{{kServices, Count(1)},
                   {kServicesNodePorts, Count(0)},
                   {kServicesLoadBalancers, Count(0)}};
  const bool lb = spec.Type == api::kServiceTypeLoadBalancer;
  // A load balancer is charged for node ports too: with 2 ports it costs 2 node ports and 1 load
  // balancer, while a node-port service with 2 ports costs 2 and 0.
  if (lb || spec.Type == api::kServiceTypeNodePort) {
    out[kServicesNodePorts] = Count(static_cast<int64_t>(spec.Ports.size()));
  }
  if (lb) out[kServicesLoadBalancers] = Count(1);
  return out;
}

PersistentVolumeClaimEvaluator::PersistentVolumeClaimEvaluator()
    : ObjectCountEvaluator({"", "PersistentVolumeClaim"}, machinery::reflect::TypeOf<api::PersistentVolumeClaim>(),
                           kPersistentVolumeClaims) {}

std::vector<std::string> PersistentVolumeClaimEvaluator::MatchingResources(
    const std::vector<std::string>& names) const {
  return Pick(names, {kPersistentVolumeClaims, kRequestsStorage});
}

base::Result<ResourceList> PersistentVolumeClaimEvaluator::Usage(const Object& obj) const {
  if (auto s = CheckType(obj); !s.ok()) return s;
  const auto& claim = *obj.As<api::PersistentVolumeClaim>();
  ResourceList out{{kPersistentVolumeClaims, Count(1)}};
  // A claim without a storage request leaves the storage name out altogether instead of charging
  // zero.
  if (auto it = claim.Spec.Resources.Requests.find(api::kResourceStorage); it != claim.Spec.Resources.Requests.end()) {
    out[kRequestsStorage] = it->second;
  }
  return out;
}

}  // namespace unicorv::pkg::quota::evaluator::core
