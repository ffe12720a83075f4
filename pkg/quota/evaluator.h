// The quota evaluator contract and the registry of evaluators by group and
// kind. An evaluator knows which quota resource names it can account for,
// what one object of its kind costs, and (given a lister) what a whole
// namespace uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/schema/group_version.h"
#include "pkg/quota/resources.h"
#include "server/admission/interfaces.h"

namespace unicorv::pkg::quota {

namespace schema = machinery::runtime::schema;
using machinery::runtime::Object;
using machinery::runtime::ObjectPtr;

// The objects of one kind in a namespace, from a cache or the store.
using ListFunc = std::function<base::Result<std::vector<ObjectPtr>>(const std::string& ns)>;

struct UsageStatsOptions {
  std::string Namespace;
  std::vector<std::string> Scopes;
  ResourceList Hard;  // only the names of these are computed
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual schema::GroupKind GroupKind() const = 0;
  // Whether admission charges quota for this operation on the kind.
  virtual bool Handles(server::admission::Operation op) const = 0;
  // The subset of `names` this evaluator accounts for, in input order.
  virtual std::vector<std::string> MatchingResources(const std::vector<std::string>& names) const = 0;
  // Whether a quota with these scopes and hard limits covers the object.
  virtual bool Matches(const api::ResourceQuota& quota, const Object& obj) const;
  // Whether the object falls in one quota scope.
  virtual bool MatchesScope(const std::string& scope, const Object& obj) const;
  // Rejects an object that cannot be charged against these names (e.g. a
  // pod that requests no memory under a memory quota).
  virtual base::Status Constraints(const std::vector<std::string>& required, const Object& obj) const;
  // What the object costs; an error when it is not of the evaluator's kind.
  virtual base::Result<ResourceList> Usage(const Object& obj) const = 0;
  // The sum over the namespace's objects in scope, masked to the hard
  // names; an error when the evaluator has no lister.
  base::Result<ResourceList> UsageStats(const UsageStatsOptions& options) const;

  void SetLister(ListFunc list) { list_ = std::move(list); }

 private:
  ListFunc list_;
};

using EvaluatorPtr = std::shared_ptr<const Evaluator>;

class Registry {
 public:
  void Add(EvaluatorPtr e);
  // Null when no evaluator serves the kind.
  EvaluatorPtr Get(const schema::GroupKind& gk) const;
  std::unordered_map<schema::GroupKind, EvaluatorPtr> Evaluators() const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<schema::GroupKind, EvaluatorPtr> evaluators_ GUARDED_BY(mu_);
};

// The names of the hard limits that some evaluator matches and the usage
// of those, summed over the evaluators; the first error ends it.
base::Result<ResourceList> CalculateUsage(const std::string& ns, const std::vector<std::string>& scopes,
                                          const ResourceList& hard, const Registry& registry);

}  // namespace unicorv::pkg::quota
