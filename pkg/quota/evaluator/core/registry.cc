/*
 * Creates one evaluator for each supported core kind, attaches a lister where the caller offers
 * one, and collects them all in a new registry. Kinds that need only counting share one class and
 * differ in the kind, type and resource name passed to it.
 */
#include "pkg/quota/evaluator/core/registry.h"

#include "pkg/quota/evaluator/core/object_count.h"
#include "pkg/quota/evaluator/core/pods.h"
#include "pkg/quota/evaluator/core/resource_names.h"

namespace unicorv::pkg::quota::evaluator::core {

namespace reflect = machinery::reflect;

std::shared_ptr<Registry> NewRegistry(const ListerForKind& listers) {
  std::vector<std::shared_ptr<Evaluator>> all = {
      std::make_shared<PodEvaluator>(),
      std::make_shared<ServiceEvaluator>(),
      std::make_shared<PersistentVolumeClaimEvaluator>(),
      std::make_shared<ObjectCountEvaluator>(schema::GroupKind{"", "ReplicationController"},
                                             reflect::TypeOf<api::ReplicationController>(), kReplicationControllers),
      std::make_shared<ObjectCountEvaluator>(schema::GroupKind{"", "ResourceQuota"},
                                             reflect::TypeOf<api::ResourceQuota>(), kResourceQuotas),
      std::make_shared<ObjectCountEvaluator>(schema::GroupKind{"", "Secret"}, reflect::TypeOf<api::Secret>(),
                                             kSecrets),
      std::make_shared<ObjectCountEvaluator>(schema::GroupKind{"", "ConfigMap"}, reflect::TypeOf<api::ConfigMap>(),
                                             kConfigMaps),
  };
  auto registry = std::make_shared<Registry>();
  for (auto& e : all) {
    // Two levels may be null: the whole lister source, which must not be called when empty, and
    // its answer for a single kind. In either case the evaluator is still registered and can
    // charge single objects.
    if (listers) {
      if (ListFunc list = listers(e->GroupKind())) e->SetLister(std::move(list));
    }
    // The pointer is given up here, so the kind lookup and the lister must come first.
    registry->Add(std::move(e));
  }
  return registry;
}

}  // namespace unicorv::pkg::quota::evaluator::core
