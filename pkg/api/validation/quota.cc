/*
 * Checks resource quotas and limit ranges, for creation and for update, and returns the problems
 * found as errors tied to field paths. Create and update go through the same spec and status
 * checks, which take their rules for resource names and amounts from resources.cc. A limit range
 * is walked item by item: the form of the type, then repeated types, then the item's amounts
 * against each other. Results are appended in call order, so moving a check changes the order of
 * the errors. The two quota update functions also write to the new object, so it may differ after
 * the call from what was passed in.
 */
#include "pkg/api/validation/quota.h"

#include <cstdio>
#include <set>

#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/resources.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Forbidden;
using field::Invalid;
using field::NewPath;
using field::Required;

namespace {

std::string StringsLiteral(const std::vector<std::string>& v) { return machinery::api::validation::StringsLiteral(v); }

// BestEffort admits only pods among the standard quota resources; the other three known scopes
// admit pods plus cpu and memory in their plain, limits and requests forms. Scopes are judged one
// at a time, so a resource refused by two scopes gives two errors, and a scope listed twice
// repeats its errors.
ErrorList validateResourceQuotaScopes(const ResourceQuotaSpec& spec, const Path& path) {
  ErrorList errs;
  if (spec.Scopes.empty()) return errs;
  Path sp = path.Child("scopes");
  BadValue scopes = BadValue::Literal(StringsLiteral(spec.Scopes));
  static const StringSet kComputeResources{"pods",          "cpu",          "memory",         "limits.cpu",
                                           "limits.memory", "requests.cpu", "requests.memory"};
  static const StringSet kPodsOnly{"pods"};
  for (const std::string& scope : spec.Scopes) {
    const StringSet* allowed = nullptr;
    if (scope == "Terminating" || scope == "NotTerminating" || scope == "NotBestEffort") {
      allowed = &kComputeResources;
    } else if (scope == "BestEffort") {
      allowed = &kPodsOnly;
    } else {
      errs.push_back(Invalid(sp, scopes, "unsupported scope"));
      // No allowed set was chosen for an unknown scope, so the pointer is still null and the loop
      // below must not run.
      continue;
    }
    for (const auto& [name, q] : spec.Hard) {
      // Names outside the standard quota set are left to ValidateQuotaList. With BestEffort and
      // hard entries for pods, cpu and a slash-qualified name, only cpu gives an error.
      if (StandardQuotaResourceNames().contains(name) && !allowed->contains(name)) {
        errs.push_back(Invalid(sp, scopes, "unsupported scope applied to resource"));
      }
    }
  }
  // The set folds repeated scopes, so a pair reports at most one conflict. The BestEffort pair is
  // reported first whatever order the scopes were written in.
  std::set<std::string> present(spec.Scopes.begin(), spec.Scopes.end());
  for (const auto& [a, b] : {std::pair{"BestEffort", "NotBestEffort"}, std::pair{"Terminating", "NotTerminating"}}) {
    if (present.contains(a) && present.contains(b)) errs.push_back(Invalid(sp, scopes, "conflicting scopes"));
  }
  return errs;
}

// The amount is checked whatever the name check returned, so one entry can fail both. Both errors
// point at the entry's own key, such as spec.hard[pods].
ErrorList ValidateQuotaList(const ResourceList& list, const Path& path) {
  ErrorList errs;
  for (const auto& [name, q] : list) {
    Append(errs, ValidateResourceQuotaResourceName(name, path.Key(name)));
    Append(errs, ValidateResourceQuantityValue(name, q, path.Key(name)));
  }
  return errs;
}

}  // namespace

ErrorList ValidateResourceQuotaSpec(const ResourceQuotaSpec& spec, const Path& path) {
  ErrorList errs = ValidateQuotaList(spec.Hard, path.Child("hard"));
  Append(errs, validateResourceQuotaScopes(spec, path));
  return errs;
}

ErrorList ValidateResourceQuotaStatus(const ResourceQuotaStatus& status, const Path& path) {
  ErrorList errs = ValidateQuotaList(status.Hard, path.Child("hard"));
  Append(errs, ValidateQuotaList(status.Used, path.Child("used")));
  return errs;
}

ErrorList ValidateResourceQuota(const ResourceQuota& quota) {
  ErrorList errs = ValidateObjectMeta(quota.ObjectMeta, true, ValidateResourceQuotaName, NewPath("metadata"));
  Append(errs, ValidateResourceQuotaSpec(quota.Spec, NewPath("spec")));
  Append(errs, ValidateResourceQuotaStatus(quota.Status, NewPath("status")));
  return errs;
}

// Runs the spec rules of creation again but not the status rules, because the status sent in is
// discarded at the end.
ErrorList ValidateResourceQuotaUpdate(ResourceQuota& now, ResourceQuota& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateResourceQuotaSpec(now.Spec, NewPath("spec")));
  // Comparing sets ignores order and repeats: BestEffort, Terminating, BestEffort equals
  // Terminating, BestEffort. Hard amounts are not compared with the old ones, so they may change.
  std::set<std::string> a(now.Spec.Scopes.begin(), now.Spec.Scopes.end());
  std::set<std::string> b(before.Spec.Scopes.begin(), before.Spec.Scopes.end());
  if (a != b) {
    errs.push_back(Invalid(NewPath("spec", "scopes"), BadValue::Literal(StringsLiteral(now.Spec.Scopes)), "field is immutable"));
  }
  // Done even when errors were found, so the caller's status is gone on return either way.
  now.Status = before.Status;
  return errs;
}

// The spec in the new object is not validated, since the stored one replaces it before the return.
ErrorList ValidateResourceQuotaStatusUpdate(ResourceQuota& now, ResourceQuota& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  if (now.ObjectMeta.ResourceVersion.empty()) errs.push_back(Required(NewPath("resourceVersion"), ""));
  Append(errs, ValidateResourceQuotaStatus(now.Status, NewPath("status")));
  now.Spec = before.Spec;
  return errs;
}

// A malformed type returns early, so it does not also get the standard-type error. A well-formed
// type with a slash, such as team-a/custom, passes without a lookup; one without a slash must
// match a standard type exactly, so "pod" fails where "Pod" passes.
ErrorList validateLimitRangeTypeName(std::string_view type, const Path& path) {
  ErrorList errs;
  for (const std::string& m : uv::IsQualifiedName(type)) errs.push_back(Invalid(path, type, m));
  if (!errs.empty()) return errs;
  if (type.find('/') == std::string_view::npos && !helper::LimitTypeNames().contains(std::string(type))) {
    errs.push_back(Invalid(path, type, "must be a standard limit type or fully qualified"));
  }
  return errs;
}

// Pods and containers are held to the narrower container names, so storage is refused for
// Container but accepted for PersistentVolumeClaim.
ErrorList validateLimitRangeResourceName(std::string_view type, std::string_view name, const Path& path) {
  if (type == "Pod" || type == "Container") return validateContainerResourceName(name, path);
  return validateResourceName(name, path);
}

namespace {

std::string Fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// Copies the item's lists into maps while collecting the union of their names, then compares
// amounts name by name. A comparison runs only when both amounts are present, so a missing one
// never counts as zero. Errors about names and about forbidden or missing fields come before the
// amount errors.
ErrorList validateLimitRangeItem(const LimitRangeItem& item, const Path& l) {
  ErrorList errs;
  std::set<std::string> names;
  ResourceList min, max, def, def_req, ratio;
  auto take = [&](const ResourceList& from, std::string_view field, ResourceList& into) {
    for (const auto& [name, q] : from) {
      Append(errs, validateLimitRangeResourceName(item.Type, name, l.Child(field).Key(name)));
      names.insert(name);
      into[name] = q;
    }
  };
  take(item.Max, "max", max);
  take(item.Min, "min", min);
  // Pod defaults are refused as a whole and not copied, so their names go unchecked and they take
  // no part in the comparisons below.
  if (item.Type == "Pod") {
    if (!item.Default.empty()) errs.push_back(Forbidden(l.Child("default"), "may not be specified when `type` is 'Pod'"));
    if (!item.DefaultRequest.empty()) {
      errs.push_back(Forbidden(l.Child("defaultRequest"), "may not be specified when `type` is 'Pod'"));
    }
  } else {
    take(item.Default, "default", def);
    take(item.DefaultRequest, "defaultRequest", def_req);
  }
  if (item.Type == "PersistentVolumeClaim" && !item.Min.contains("storage") && !item.Max.contains("storage")) {
    errs.push_back(Required(l.Child("limits"), "either minimum or maximum storage value is required, but neither was provided"));
  }
  take(item.MaxLimitRequestRatio, "maxLimitRequestRatio", ratio);

  const Quantity one = machinery::api::resource::MustParse("1");
  for (const std::string& k : names) {
    // Gives null when the list lacks this name. The pointers lead into the local maps, which must
    // not change while the loop runs.
    auto get = [&](const ResourceList& m) -> const Quantity* {
      auto it = m.find(k);
      return it == m.end() ? nullptr : &it->second;
    };
    const Quantity* mn = get(min);
    const Quantity* mx = get(max);
    const Quantity* d = get(def);
    const Quantity* dr = get(def_req);
    const Quantity* r = get(ratio);
    auto lit = [](const Quantity& q) { return BadValue::Literal(q.String()); };
    if (mn && mx && mn->Cmp(*mx) > 0) {
      errs.push_back(Invalid(l.Child("min").Key(k), lit(*mn),
                             "min value " + mn->String() + " is greater than max value " + mx->String()));
    }
    if (dr && mn && mn->Cmp(*dr) > 0) {
      errs.push_back(Invalid(l.Child("defaultRequest").Key(k), lit(*dr),
                             "min value " + mn->String() + " is greater than default request value " + dr->String()));
    }
    if (dr && mx && dr->Cmp(*mx) > 0) {
      errs.push_back(Invalid(l.Child("defaultRequest").Key(k), lit(*dr),
                             "default request value " + dr->String() + " is greater than max value " + mx->String()));
    }
    if (dr && d && dr->Cmp(*d) > 0) {
      errs.push_back(Invalid(l.Child("defaultRequest").Key(k), lit(*dr),
                             "default request value " + dr->String() + " is greater than default limit value " +
                                 d->String()));
    }
    if (d && mn && mn->Cmp(*d) > 0) {
      errs.push_back(Invalid(l.Child("default").Key(k), lit(*mn),
                             "min value " + mn->String() + " is greater than default value " + d->String()));
    }
    if (d && mx && d->Cmp(*mx) > 0) {
      errs.push_back(Invalid(l.Child("default").Key(k), lit(*mx),
                             "default value " + d->String() + " is greater than max value " + mx->String()));
    }
    if (r) {
      if (r->Cmp(one) < 0) errs.push_back(Invalid(l.Child("maxLimitRequestRatio").Key(k), lit(*r), "ratio " + r->String() + " is less than 1"));
      if (mn && mx) {
        // Below this limit an amount times 1000 still fits in int64, so fractions such as 100m can
        // be kept. One larger amount moves all three to whole units, because min and max must
        // share a unit for it to cancel in the division.
        constexpr int64_t kMaxMilli = 9223372036854775;  // (2^63-1)/1000
        double value, lo, hi;
        if (r->Value() < kMaxMilli && mn->Value() < kMaxMilli && mx->Value() < kMaxMilli) {
          value = static_cast<double>(r->MilliValue()) / 1000.0;
          lo = static_cast<double>(mn->MilliValue());
          hi = static_cast<double>(mx->MilliValue());
        } else {
          value = static_cast<double>(r->Value());
          lo = static_cast<double>(mn->Value());
          hi = static_cast<double>(mx->Value());
        }
        // With max 1 and min 100m, hi is 1000 and lo is 100, so the bound is 10: a ratio of 20
        // fails and exactly 10 passes. A zero min needs no branch in IEEE arithmetic: a positive
        // max over zero is infinity and zero over zero is not a number, and no ratio compares
        // greater than either.
        double bound = hi / lo;
        if (value > bound) {
          errs.push_back(Invalid(l.Child("maxLimitRequestRatio").Key(k), lit(*r),
                                 "ratio " + r->String() + " is greater than max/min = " + Fixed6(bound)));
        }
      }
    }
  }
  return errs;
}

}  // namespace

ErrorList ValidateLimitRange(const LimitRange& limits) {
  ErrorList errs = ValidateObjectMeta(limits.ObjectMeta, true, ValidateLimitRangeName, NewPath("metadata"));
  std::set<std::string> types;
  for (size_t i = 0; i < limits.Spec.Limits.size(); ++i) {
    const LimitRangeItem& item = limits.Spec.Limits[i];
    Path l = NewPath("spec", "limits").Index(static_cast<int64_t>(i));
    Append(errs, validateLimitRangeTypeName(item.Type, l.Child("type")));
    // The type is recorded even if the check above refused it, so a second "pod" gets both errors.
    // Only the later occurrence is marked, and its amounts are still checked.
    if (!types.insert(item.Type).second) errs.push_back(field::Duplicate(l.Child("type"), item.Type));
    Append(errs, validateLimitRangeItem(item, l));
  }
  return errs;
}

// Old and new limits are not compared, so they may change freely; the old object serves only the
// metadata rule.
ErrorList ValidateLimitRangeUpdate(LimitRange& now, LimitRange& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateLimitRange(now));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
