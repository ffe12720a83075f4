#include "plugin/pkg/admission/resourcequota/admission.h"

#include <fmt/format.h>

#include <set>

#include "machinery/api/errors/errors.h"
#include "pkg/quota/evaluator/core/registry.h"
#include "pkg/quota/resources.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::resourcequota {

namespace apierrors = machinery::api::errors;
using sadmission::Error;
using sadmission::Operation;

namespace {

Error Forbid(const sadmission::Attributes& a, std::string message) {
  return sadmission::NewForbidden(a, Error(base::FailedPrecondition(std::move(message))));
}

std::vector<std::string> Names(const quota::ResourceList& list) {
  std::vector<std::string> out;
  for (const auto& [name, q] : list) out.push_back(name);
  return out;
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<QuotaAdmission>());
  });
}

QuotaAdmission::QuotaAdmission() : registry_(quota::evaluator::core::NewRegistry()) {}

void QuotaAdmission::SetQuotaRegistry(std::shared_ptr<corvadmission::QuotaRegistry> registry) {
  if (auto h = std::dynamic_pointer_cast<RegistryHandle>(registry); h && h->registry) registry_ = h->registry;
}

Error QuotaAdmission::Validate() const {
  if (!store_) return Error(base::FailedPrecondition("missing quota store"));
  return {};
}

Error QuotaAdmission::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  if (!a.GetSubresource().empty() || a.GetNamespace().empty() || !a.GetObject() || !*a.GetObject()) return {};
  const quota::EvaluatorPtr evaluator = registry_->Get(a.GetKind().GroupKindOf());
  if (!evaluator || !evaluator->Handles(a.GetOperation())) return {};
  const quota::Object& obj = *a.GetObject();

  auto usage = evaluator->Usage(obj);
  if (!usage.ok()) return apierrors::ToError(apierrors::NewInternalError(Error(usage.status())));
  quota::ResourceList delta = *usage;
  if (a.GetOperation() == Operation::kUpdate) {
    if (!a.GetOldObject() || !*a.GetOldObject()) return {};
    auto old = evaluator->Usage(*a.GetOldObject());
    if (!old.ok()) return apierrors::ToError(apierrors::NewInternalError(Error(old.status())));
    delta = quota::Subtract(delta, *old);
    if (quota::IsZeroOrNegative(delta)) return {};
  }

  // Quotas already charged in an earlier attempt; a retry charges only the
  // ones whose write conflicted.
  std::set<std::string> charged;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (Error err = ctx.Err()) return err;
    auto quotas = store_->List(ctx, a.GetNamespace());
    if (quotas.err) return apierrors::ToError(apierrors::NewInternalError(quotas.err));

    std::vector<api::ResourceQuota> updates;
    for (auto& q : quotas.value) {
      if (charged.contains(q.ObjectMeta.Name) || !evaluator->Matches(q, obj)) continue;
      const std::vector<std::string> matched = evaluator->MatchingResources(Names(q.Spec.Hard));
      if (auto s = evaluator->Constraints(matched, obj); !s.ok()) {
        return Forbid(a, fmt::format("failed quota: {}: {}", q.ObjectMeta.Name, s.message()));
      }
      const std::set<std::string> mask(matched.begin(), matched.end());
      quota::ResourceList used = quota::Mask(q.Status.Used, mask);
      if (used.size() != mask.size()) {
        // No usage recorded yet: count the namespace when the evaluator can.
        auto stats = evaluator->UsageStats({a.GetNamespace(), q.Spec.Scopes, quota::Mask(q.Spec.Hard, mask)});
        if (!stats.ok()) return Forbid(a, "status unknown for quota: " + q.ObjectMeta.Name);
        for (const auto& [name, v] : *stats) used.try_emplace(name, v);
      }
      const quota::ResourceList requested = quota::Mask(delta, mask);
      const quota::ResourceList next = quota::Add(used, requested);
      std::vector<std::string> exceeded;
      for (const auto& [name, v] : requested) {
        auto hard = q.Spec.Hard.find(name);
        if (v.Sign() > 0 && hard != q.Spec.Hard.end() && next.at(name).Cmp(hard->second) > 0) exceeded.push_back(name);
      }
      if (!exceeded.empty()) {
        const std::set<std::string> over(exceeded.begin(), exceeded.end());
        return Forbid(a, fmt::format("exceeded quota: {}, requested: {}, used: {}, limited: {}", q.ObjectMeta.Name,
                                     quota::Format(quota::Mask(requested, over)),
                                     quota::Format(quota::Mask(used, over)),
                                     quota::Format(quota::Mask(q.Spec.Hard, over))));
      }
      for (const auto& [name, v] : next) q.Status.Used[name] = v;
      updates.push_back(std::move(q));
    }

    bool conflicted = false;
    for (const auto& q : updates) {
      auto written = store_->UpdateStatus(ctx, q);
      if (!written.err) {
        charged.insert(q.ObjectMeta.Name);
      } else if (apierrors::IsConflict(written.err)) {
        conflicted = true;
      } else {
        return apierrors::ToError(apierrors::NewInternalError(written.err));
      }
    }
    if (!conflicted) return {};
  }
  return apierrors::ToError(apierrors::NewInternalError(
      Error(base::Aborted(fmt::format("resource quota updates in namespace {} kept conflicting", a.GetNamespace())))));
}

}  // namespace unicorv::plugin::pkg::admission::resourcequota
