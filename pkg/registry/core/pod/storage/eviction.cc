/*
 * Evicts a pod by first charging the eviction to the disruption budget that covers it and then
 * deleting the pod. Evict reads the pod, repeats Attempt while the budget write conflicts, and
 * deletes only after an attempt that ended without an error. Attempt finds the covering budgets by
 * namespace and label selector, and CheckAndDecrement takes one disruption off the budget's
 * status. A pod that no budget covers goes straight to the delete. The budget is written before
 * the delete so that other evictions meet the lowered count.
 */
#include "pkg/registry/core/pod/storage/eviction.h"

#include <fmt/format.h>

#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/util/wait/wait.h"
#include "pkg/registry/core/pod/storage/binding.h"
#include "pkg/registry/core/pod/strategy.h"
#include "server/registry/rest/meta.h"

namespace unicorv::pkg::registry::core::pod::storage {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;
namespace wait = ::unicorv::machinery::util::wait;

namespace {

// 20 tries, 500 ms apart (plus up to 10 %).
wait::Backoff EvictionRetryBackoff() {
  // The factor of 1.0 keeps the wait from growing, so a budget that conflicts on every try holds
  // the request for roughly 10 seconds.
  return {.duration = std::chrono::milliseconds(500), .factor = 1.0, .jitter = 0.1, .steps = 20};
}

// Builds the status by hand, so the client gets exactly this code and message. Neither code used
// here counts as a conflict, so a refusal ends the retries.
rest::Error Refusal(int32_t code, std::string message) {
  metav1::Status s;
  s.Status_ = metav1::kStatusFailure;
  s.Code = code;
  s.Message = std::move(message);
  return apierrors::ToError(std::make_shared<apierrors::StatusError>(std::move(s)));
}

rest::Error BudgetForbidden(const std::string& name, const std::string& cause) {
  return apierrors::ToError(
      apierrors::NewForbidden({"policy", "poddisruptionbudget"}, name, base::FailedPrecondition(cause)));
}

}  // namespace

rest::ObjectPtr EvictionREST::New() const { return runtime::MakeObject(policy::Eviction{}); }

rest::ObjectResult EvictionREST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  return base::RunWaiting<rest::ObjectResult>([&](auto here, auto done) { CreateAsync(ctx, obj, false, here, done); });
}

rest::ObjectResult EvictionREST::Create(const rest::Context& ctx, const std::string& name,
                                        const rest::ObjectPtr& obj, bool) const {
  return base::RunWaiting<rest::ObjectResult>(
      [&](auto here, auto done) { CreateAsync(ctx, name, obj, false, here, done); });
}

void EvictionREST::CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool,
                               std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  // A null or foreign object gives an empty name, and the overload called below then answers it as
  // a bad request.
  const policy::Eviction* e = obj ? obj->As<policy::Eviction>() : nullptr;
  // The pod the body names, as if the URL named it.
  CreateAsync(ctx, e ? e->ObjectMeta.Name : "", obj, false, std::move(then), std::move(done));
}

void EvictionREST::CreateAsync(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj, bool,
                               std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  const policy::Eviction* e = obj ? obj->As<policy::Eviction>() : nullptr;
  if (e == nullptr) return done({nullptr, apierrors::ToError(apierrors::NewBadRequest("not an Eviction object"))});
  if (rest::Error err = CheckBodyNames(ctx, name, e->ObjectMeta)) return done({nullptr, err});
  Evict(ctx, name, *e, std::move(then), std::move(done));
}

// Runs in three steps, each in the callback of the one before: read the pod, charge the budget,
// delete. The callbacks copy what they need because this call returns before they finish, but they
// hold a bare this, so the storage object has to outlive the request.
void EvictionREST::Evict(const rest::Context& ctx, const std::string& name, const policy::Eviction& eviction,
                         std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  store_->GetAsync(ctx, name, {}, then, [this, ctx, name, eviction, then, done = std::move(done)](
                                            rest::ObjectResult got) mutable {
    if (got.second) return done({nullptr, got.second});
    const api::Pod* p = got.first ? got.first->As<api::Pod>() : nullptr;
    if (p == nullptr) {
      return done({nullptr, base::Internal("Unexpected object type: " + (got.first ? got.first->TypeName() : "nil"))});
    }
    // Shares ownership with the object that was read, which keeps the pod alive through all the
    // tries.
    auto pod = std::shared_ptr<const api::Pod>(got.first, p);
    // This and failure are shared cells: the condition below writes them, and the completion
    // callback reads them after the last try.
    auto budget_name = std::make_shared<std::string>();
    auto failure = std::make_shared<rest::Error>();
    wait::ExponentialBackoffLater(
        EvictionRetryBackoff(),
        [this, ctx, pod, budget_name, failure]() -> wait::ConditionResult {
          rest::Error err = Attempt(ctx, *pod, budget_name.get());
          // Only a conflict is tried again, as each try lists the budgets anew. Success and every
          // other error stop the loop and are left in failure, so a pod refused with 429 is
          // answered at once and not after 20 tries.
          if (err && apierrors::IsConflict(err)) return {false, base::OkStatus()};
          *failure = err;
          return {true, base::OkStatus()};
        },
        ctx.Clock(), then,
        [this, ctx, name, eviction, pod, budget_name, failure, then, done = std::move(done)](base::Status waited) {
          // The ends are told apart in order: tries used up on conflicts, the wait itself failing,
          // then the verdict of the last attempt. Only when all three are clear does the delete
          // follow.
          if (wait::IsConditionTimedOut(waited)) {
            return done({nullptr, apierrors::ToError(apierrors::NewTimeoutError(
                                      fmt::format("couldn't update PodDisruptionBudget {} due to conflicts",
                                                  apierrors::Quote(*budget_name)),
                                      10))});
          }
          if (!waited.ok()) return done({nullptr, waited});
          if (*failure) return done({nullptr, *failure});

          // The delete applies to the pod that was judged, not to a successor
          // that took its name meanwhile.
          metav1::DeleteOptions options = eviction.DeleteOptions.value_or(metav1::DeleteOptions{});
          if (!options.Preconditions || !options.Preconditions->UID) {
            options.Preconditions = metav1::Preconditions{.UID = pod->ObjectMeta.UID};
          }
          // Absent options mean an immediate delete; keep that with the
          // precondition.
          if (!eviction.DeleteOptions && !options.GracePeriodSeconds) options.GracePeriodSeconds = 0;
          store_->DeleteAsync(ctx, name, options, then, [done](rest::DeleteResult del) {
            if (del.err) return done({nullptr, del.err});
            done({SuccessStatus(), {}});
          });
        });
  });
}

std::pair<std::vector<policy::PodDisruptionBudget>, rest::Error> EvictionREST::GetPodDisruptionBudgets(
    const rest::Context& ctx, const api::Pod& pod) const {
  // A pod without labels counts as covered by no budget, and so does any pod when there is no
  // source of budgets.
  if (pod.ObjectMeta.Labels.empty() || budgets_ == nullptr) return {};
  auto [list, lerr] = budgets_->List(ctx, pod.ObjectMeta.Namespace);
  if (lerr) return {{}, lerr};
  std::vector<policy::PodDisruptionBudget> covering;
  for (policy::PodDisruptionBudget& b : list) {
    // A budget speaks only for its own namespace, so this holds even if the list returns more than
    // was asked for.
    if (b.ObjectMeta.Namespace != pod.ObjectMeta.Namespace) continue;
    // A selector that does not convert, or selects everything, covers nothing.
    auto sel = metav1::LabelSelectorAsSelector(b.Spec.Selector ? &*b.Spec.Selector : nullptr);
    if (!sel.ok() || sel->Empty()) continue;
    if (!sel->Matches(machinery::labels::SetLabels(pod.ObjectMeta.Labels))) continue;
    covering.push_back(std::move(b));
  }
  return {std::move(covering), {}};
}

// An empty error means the pod may be deleted, either because no budget covers it or because the
// one that does has been charged.
rest::Error EvictionREST::Attempt(const rest::Context& ctx, const api::Pod& pod, std::string* budget_name) const {
  auto [covering, lerr] = GetPodDisruptionBudgets(ctx, pod);
  if (lerr) return lerr;
  // Each status write covers a single budget, so two budgets could not be charged in one step.
  if (covering.size() > 1) {
    return Refusal(500, "This pod has more than one PodDisruptionBudget, which the eviction subresource "
                                  "does not support.");
  }
  if (covering.empty()) return {};
  *budget_name = covering[0].ObjectMeta.Name;
  // The budget is moved away here, which is why its name was copied out just before; the time-out
  // message needs it when every try conflicts.
  auto [ok, err] = CheckAndDecrement(ctx, pod.ObjectMeta.Name, std::move(covering[0]));
  if (err) return err;
  if (!ok) return Refusal(429, "Cannot evict pod as it would violate the pod's disruption budget.");
  return {};
}

// False without an error means not now, and the caller makes it a 429; false with an error is a
// refusal or a failed write. Suppose one disruption is allowed and two evictions both read 1. The
// first writes 0, the second's write conflicts, and its next try reads 0 and is refused.
std::pair<bool, rest::Error> EvictionREST::CheckAndDecrement(const rest::Context& ctx, const std::string& pod_name,
                                                             policy::PodDisruptionBudget budget) const {
  policy::PodDisruptionBudgetStatus& st = budget.Status;
  // The allowed count was worked out for an older spec and cannot be relied on yet: at generation
  // 3 with 2 observed, the eviction has to wait.
  if (st.ObservedGeneration < budget.ObjectMeta.Generation) return {false, {}};
  if (st.PodDisruptionsAllowed < 0) {
    return {false, BudgetForbidden(budget.ObjectMeta.Name, "pdb disruptions allowed is negative")};
  }
  // The size is tested before this pod is added, so a map of exactly the maximum still passes.
  if (st.DisruptedPods.size() > kMaxDisruptedPodCount) {
    return {false, BudgetForbidden(budget.ObjectMeta.Name,
                                   "DisrputedPods map too big - too many evictions not confirmed by PDB controller")};
  }
  if (st.PodDisruptionsAllowed == 0) return {false, {}};
  st.PodDisruptionsAllowed--;
  // Notes which pod the disruption was spent on and when, for as long as the budget's controller
  // has not confirmed the eviction. A second eviction of the same name replaces the time and adds
  // no entry.
  st.DisruptedPods[pod_name] = rest::Now(ctx);
  // The count and the map entry go out in one write of a local copy, so a conflict leaves nothing
  // to undo before the next try.
  if (rest::Error err = budgets_->UpdateStatus(ctx, budget)) return {false, err};
  return {true, {}};
}

}  // namespace unicorv::pkg::registry::core::pod::storage
