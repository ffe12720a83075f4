// pods/eviction: a pod is deleted only when the one disruption budget that
// covers it allows one more disruption; the budget's status is decremented
// first, under optimistic concurrency, so two evictions never both take the
// last allowed disruption.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apis/policy/types.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::pod::storage {

namespace rest = ::unicorv::server::registry::rest;
namespace policy = ::unicorv::pkg::apis::policy;
namespace api = ::unicorv::pkg::api;
using Store = ::unicorv::server::registry::generic::registry::Store;

// The disruption budgets of a namespace, as the API serves them.
class DisruptionBudgetClient {
 public:
  virtual ~DisruptionBudgetClient() = default;
  virtual std::pair<std::vector<policy::PodDisruptionBudget>, rest::Error> List(const rest::Context& ctx,
                                                                                const std::string& ns) const = 0;
  // Writes the budget's status; a 409 when it changed since it was read.
  virtual rest::Error UpdateStatus(const rest::Context& ctx, const policy::PodDisruptionBudget& budget) const = 0;
};

// The most unconfirmed evictions a budget may carry when a new one is admitted.
inline constexpr size_t kMaxDisruptedPodCount = 2000;

class EvictionREST final : public rest::Creater, public rest::NamedCreater {
 public:
  EvictionREST(std::shared_ptr<const Store> store, std::shared_ptr<const DisruptionBudgetClient> budgets)
      : store_(std::move(store)), budgets_(std::move(budgets)) {}
  rest::ObjectPtr New() const override;
  // The pod the body names.
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const override;
  // The pod of the URL; a body naming another pod is a 400.
  rest::ObjectResult Create(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj,
                            bool) const override;
  // The pod's read and delete answered later; a budget's conflicting write
  // is tried again after a pause that holds no thread (the budget's read
  // and write, through the API, still wait on `then`'s thread).
  void CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool include_uninitialized,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override;
  void CreateAsync(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj,
                   bool include_uninitialized, std::shared_ptr<base::Executor> then,
                   rest::CreatedFunc done) const override;

 private:
  void Evict(const rest::Context& ctx, const std::string& name, const policy::Eviction& eviction,
             std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const;
  // One try: a refusal is an error with its own status; `budget_name` names
  // the budget it tried.
  rest::Error Attempt(const rest::Context& ctx, const api::Pod& pod,
                                                  std::string* budget_name) const;
  // The budgets of the pod's namespace whose selector matches its labels, in
  // list order; none, without asking, for a pod without labels.
  std::pair<std::vector<policy::PodDisruptionBudget>, rest::Error> GetPodDisruptionBudgets(
      const rest::Context& ctx, const api::Pod& pod) const;
  // Whether the budget allowed the eviction (and was written).
  std::pair<bool, rest::Error> CheckAndDecrement(const rest::Context& ctx, const std::string& pod_name,
                                                 policy::PodDisruptionBudget budget) const;

  std::shared_ptr<const Store> store_;
  std::shared_ptr<const DisruptionBudgetClient> budgets_;
};

}  // namespace unicorv::pkg::registry::core::pod::storage
