// Evaluators that charge one unit of a single resource name per object of
// their kind, and the services and claims evaluators built on them.
#pragma once

#include <string>

#include "pkg/quota/evaluator.h"

namespace unicorv::pkg::quota::evaluator::core {

// One `resource_name` per object of the kind; only creates are charged.
class ObjectCountEvaluator : public Evaluator {
 public:
  ObjectCountEvaluator(schema::GroupKind gk, const machinery::reflect::TypeInfo* type, std::string resource_name)
      : gk_(std::move(gk)), type_(type), resource_name_(std::move(resource_name)) {}

  schema::GroupKind GroupKind() const override { return gk_; }
  bool Handles(server::admission::Operation op) const override { return op == server::admission::Operation::kCreate; }
  std::vector<std::string> MatchingResources(const std::vector<std::string>& names) const override;
  base::Result<ResourceList> Usage(const Object& obj) const override;

 protected:
  base::Status CheckType(const Object& obj) const;
  const std::string& resource_name() const { return resource_name_; }

 private:
  schema::GroupKind gk_;
  const machinery::reflect::TypeInfo* type_;
  std::string resource_name_;
};

// "services", "services.nodeports" (one per port with a node port, for
// node-port and load-balancer services) and "services.loadbalancers".
// Updates are charged too, since they may change the type.
class ServiceEvaluator final : public ObjectCountEvaluator {
 public:
  ServiceEvaluator();
  bool Handles(server::admission::Operation op) const override;
  std::vector<std::string> MatchingResources(const std::vector<std::string>& names) const override;
  base::Result<ResourceList> Usage(const Object& obj) const override;
};

// "persistentvolumeclaims" and "requests.storage" (the claim's storage
// request).
class PersistentVolumeClaimEvaluator final : public ObjectCountEvaluator {
 public:
  PersistentVolumeClaimEvaluator();
  std::vector<std::string> MatchingResources(const std::vector<std::string>& names) const override;
  base::Result<ResourceList> Usage(const Object& obj) const override;
};

}  // namespace unicorv::pkg::quota::evaluator::core
