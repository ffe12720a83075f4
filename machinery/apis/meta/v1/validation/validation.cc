/*
 * Checks label selectors, label maps and delete options, and gathers the problems as a list of
 * field errors instead of stopping at the first. The selector check hands its label map and its
 * expressions down to the smaller checks, with a longer path for each, so that an error names the
 * place it came from. An empty list means that no problem was found. No state is kept between
 * calls.
 */
#include "machinery/apis/meta/v1/validation/validation.h"

#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::machinery::apis::meta::v1::validation {

namespace uv = ::unicorv::machinery::util::validation;

field::ErrorList ValidateLabelSelector(const LabelSelector* ps, const field::Path& path) {
  field::ErrorList all;
  // A null selector gives no errors; a caller that requires a selector must check for that itself.
  if (ps == nullptr) return all;
  field::Append(all, ValidateLabels(ps->MatchLabels, path.Child("matchLabels")));
  for (size_t i = 0; i < ps->MatchExpressions.size(); ++i) {
    field::Append(all, ValidateLabelSelectorRequirement(ps->MatchExpressions[i],
                                                        path.Child("matchExpressions").Index(static_cast<int64_t>(i))));
  }
  return all;
}

field::ErrorList ValidateLabelSelectorRequirement(const LabelSelectorRequirement& r, const field::Path& path) {
  field::ErrorList all;
  // The operator decides whether values are allowed: In with none is Required, Exists with one is
  // Forbidden. An unknown operator leaves the values unchecked. The key is checked in every case,
  // so one requirement can give several errors.
  if (r.Operator == kLabelSelectorOpIn || r.Operator == kLabelSelectorOpNotIn) {
    if (r.Values.empty()) {
      all.push_back(field::Required(path.Child("values"), "must be specified when `operator` is 'In' or 'NotIn'"));
    }
  } else if (r.Operator == kLabelSelectorOpExists || r.Operator == kLabelSelectorOpDoesNotExist) {
    if (!r.Values.empty()) {
      all.push_back(field::Forbidden(path.Child("values"),
                                     "may not be specified when `operator` is 'Exists' or 'DoesNotExist'"));
    }
  } else {
    all.push_back(field::Invalid(path.Child("operator"), r.Operator, "not a valid selector operator"));
  }
  field::Append(all, ValidateLabelName(r.Key, path.Child("key")));
  return all;
}

field::ErrorList ValidateLabelName(const std::string& name, const field::Path& path) {
  field::ErrorList all;
  for (const std::string& msg : uv::IsQualifiedName(name)) all.push_back(field::Invalid(path, name, msg));
  return all;
}

field::ErrorList ValidateLabels(const std::map<std::string, std::string>& labels, const field::Path& path) {
  field::ErrorList all;
  for (const auto& [k, v] : labels) {
    // Keys and values are both reported at the map's own path, so the bad value in the error is
    // what tells which entry failed.
    field::Append(all, ValidateLabelName(k, path));
    for (const std::string& msg : uv::IsValidLabelValue(v)) all.push_back(field::Invalid(path, v, msg));
  }
  return all;
}

field::ErrorList ValidateDeleteOptions(const DeleteOptions& options) {
  field::ErrorList all;
  // The whole record is the bad value, printed in its JSON form.
  auto printed = reflect::ToJson(options);
  field::BadValue bad = field::BadValue::Literal(printed.ok() ? *printed : std::string("DeleteOptions"));
  // Presence counts, not the value: OrphanDependents set to false still clashes with a policy. If
  // that policy is also unknown, both errors are reported.
  if (options.OrphanDependents.has_value() && options.PropagationPolicy.has_value()) {
    all.push_back(field::Invalid(field::NewPath(""), bad, "OrphanDependents and DeletionPropagation cannot be both set"));
  }
  if (options.PropagationPolicy.has_value() && *options.PropagationPolicy != kDeletePropagationForeground &&
      *options.PropagationPolicy != kDeletePropagationBackground &&
      *options.PropagationPolicy != kDeletePropagationOrphan) {
    all.push_back(field::Invalid(field::NewPath(""), bad,
                                 fmt::format("DeletionPropagation need to be one of {}, {}, {} or nil",
                                             field::Quote(kDeletePropagationForeground),
                                             field::Quote(kDeletePropagationBackground),
                                             field::Quote(kDeletePropagationOrphan))));
  }
  return all;
}

}  // namespace unicorv::machinery::apis::meta::v1::validation
