/*
 * Validates disruption budgets by joining the errors of small checks into one list. Both amounts
 * in the spec go through ValidateIntOrPercent, and creation and update share the status check. An
 * update compares the new spec with the old one and does not apply the spec rules again.
 */
#include "pkg/apis/policy/validation/validation.h"

#include <string>
#include <string_view>

#include "machinery/api/equality/semantic.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::policy::validation {

namespace field = machinery::util::validation::field;
namespace core = ::unicorv::pkg::api::validation;

namespace {

// A non-negative integer, or "N%" with N at most 100.
ErrorList ValidateIntOrPercent(const IntOrString& v, const Path& path) {
  // An integer has no upper limit here; the 100 limit below applies to percentages.
  if (v.type == machinery::util::intstr::Type::kInt) return core::ValidateNonnegativeField(v.intVal, path);
  ErrorList errs;
  const std::string& s = v.strVal;
  // At least one character must stand before the sign, so "%" alone fails. The loop leaves out the
  // last character and ends at the first non-digit: "5%" passes, "-5%" and "5.5%" do not.
  bool ok = s.size() >= 2 && s.back() == '%';
  for (size_t i = 0; ok && i + 1 < s.size(); ++i) ok = s[i] >= '0' && s[i] <= '9';
  if (!ok) {
    errs.push_back(field::Invalid(path, s, "must be an integer or percentage (e.g '5%')"));
    return errs;
  }
  // Compared as digits, so that leading zeros or a long number neither
  // overflow nor turn a valid percentage away.
  std::string_view digits(s.data(), s.size() - 1);
  // "007%" is reduced to "7". "000%" has no other digit to find, and the empty view then stands
  // for zero.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  // With leading zeros gone, more than three digits is above 100. Three digits against three
  // compare as text in number order, so "100" passes and "101" does not; shorter values are at
  // most 99.
  if (digits.size() > 3 || (digits.size() == 3 && digits > "100")) {
    errs.push_back(field::Invalid(path, s, "must not be greater than 100%"));
  }
  return errs;
}

}  // namespace

ErrorList ValidatePodDisruptionBudgetSpec(const PodDisruptionBudgetSpec& spec, const Path& path) {
  ErrorList errs;
  // The error is put on the spec as a whole, and both values are still checked one by one below.
  // Setting neither is accepted.
  if (spec.MinAvailable && spec.MaxUnavailable) {
    errs.push_back(field::Invalid(path, "", "minAvailable and maxUnavailable cannot be both set"));
  }
  if (spec.MinAvailable) field::Append(errs, ValidateIntOrPercent(*spec.MinAvailable, path.Child("minAvailable")));
  if (spec.MaxUnavailable) {
    field::Append(errs, ValidateIntOrPercent(*spec.MaxUnavailable, path.Child("maxUnavailable")));
  }
  if (spec.Selector) {
    field::Append(errs, metav1::validation::ValidateLabelSelector(&*spec.Selector, path.Child("selector")));
  }
  return errs;
}

ErrorList ValidatePodDisruptionBudgetStatus(const PodDisruptionBudgetStatus& status, const Path& path) {
  ErrorList errs;
  field::Append(errs, core::ValidateNonnegativeField(status.PodDisruptionsAllowed, path.Child("disruptionsAllowed")));
  field::Append(errs, core::ValidateNonnegativeField(status.CurrentHealthy, path.Child("currentHealthy")));
  field::Append(errs, core::ValidateNonnegativeField(status.DesiredHealthy, path.Child("desiredHealthy")));
  field::Append(errs, core::ValidateNonnegativeField(status.ExpectedPods, path.Child("expectedPods")));
  return errs;
}

ErrorList ValidatePodDisruptionBudget(const PodDisruptionBudget& pdb) {
  ErrorList errs = ValidatePodDisruptionBudgetSpec(pdb.Spec, field::NewPath("spec"));
  field::Append(errs, ValidatePodDisruptionBudgetStatus(pdb.Status, field::NewPath("status")));
  return errs;
}

ErrorList ValidatePodDisruptionBudgetUpdate(const PodDisruptionBudget& pdb, const PodDisruptionBudget& old) {
  ErrorList errs;
  // A refused spec does not end the check: status errors are added after this one.
  if (!machinery::api::equality::DeepEqual(pdb.Spec, old.Spec)) {
    errs.push_back(field::Forbidden(field::NewPath("spec"), "updates to poddisruptionbudget spec are forbidden."));
  }
  field::Append(errs, ValidatePodDisruptionBudgetStatus(pdb.Status, field::NewPath("status")));
  return errs;
}

}  // namespace unicorv::pkg::apis::policy::validation
