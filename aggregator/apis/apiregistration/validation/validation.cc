/*
 * Checks APIService objects and collects the problems found in an error list instead of stopping
 * at the first. ValidateAPIService covers metadata and spec; the update variant puts the metadata
 * update rules in front of it. Status has its own pair of functions, which do not look at the
 * spec. An empty list means that the object passed.
 */
#include "aggregator/apis/apiregistration/validation/validation.h"

#include <string>

#include "base/strings/quote.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::aggregator::apis::apiregistration::validation {

namespace field = machinery::util::validation::field;
namespace mvalidation = machinery::api::validation;
namespace uvalidation = machinery::util::validation;

ErrorList ValidateAPIService(const APIService& s) {
  // With an empty group this is "v1.", so the trailing dot is part of the legacy object's name.
  const std::string required = s.Spec.Version + "." + s.Spec.Group;
  auto name_fn = [&required](std::string_view name, bool prefix) {
    uvalidation::Messages m = mvalidation::ValidatePathSegmentName(name, prefix);
    // A name that is malformed as a path segment gets just those messages; the comparison with the
    // required name is skipped.
    if (!m.empty()) return m;
    if (name != required) m.push_back("must be `spec.version+\".\"+spec.group`: " + base::strings::Quote(required));
    return m;
  };
  // name_fn refers to the local `required`, so it must not be kept beyond this function.
  ErrorList errs = mvalidation::ValidateObjectMeta(s.ObjectMeta, false, name_fn, field::NewPath("metadata"));

  const auto spec = field::NewPath("spec");
  // An empty group skips the DNS check below and is judged here alone, so it yields one clear
  // error and no complaint about its form.
  if (s.Spec.Group.empty() && s.Spec.Version != "v1") {
    errs.push_back(field::Required(spec.Child("group"), "only v1 may have an empty group and it better be legacy corv"));
  }
  if (!s.Spec.Group.empty()) {
    for (const auto& m : uvalidation::IsDNS1123Subdomain(s.Spec.Group)) {
      errs.push_back(field::Invalid(spec.Child("group"), s.Spec.Group, m));
    }
  }
  // The label must start with a letter, so "v1alpha1" passes and "1alpha" fails. An empty version
  // fails here too, which is why it needs no check of its own.
  for (const auto& m : uvalidation::IsDNS1035Label(s.Spec.Version)) {
    errs.push_back(field::Invalid(spec.Child("version"), s.Spec.Version, m));
  }
  // Both ends are inclusive: 1 and 19999 pass, 0 and 20000 do not.
  if (s.Spec.GroupPriorityMinimum <= 0 || s.Spec.GroupPriorityMinimum > 19999) {
    errs.push_back(field::Invalid(spec.Child("groupPriorityMinimum"), s.Spec.GroupPriorityMinimum,
                                  "must be positive and less than 20000"));
  }
  if (s.Spec.VersionPriority <= 0 || s.Spec.VersionPriority > 999) {
    errs.push_back(
        field::Invalid(spec.Child("versionPriority"), s.Spec.VersionPriority, "must be positive and less than 1000"));
  }
  const bool has_ca = !s.Spec.CABundle.data.empty();
  // The presence of the reference decides, not its content: an empty ServiceReference still counts
  // as remote and yields two required-value errors.
  if (s.Spec.Service) {
    if (s.Spec.Service->Namespace.empty()) errs.push_back(field::Required(spec.Child("service", "namespace"), ""));
    if (s.Spec.Service->Name.empty()) errs.push_back(field::Required(spec.Child("service", "name"), ""));
    // The two settings contradict each other: a bundle is there to verify the server, and the flag
    // turns that verification off. Either one alone is accepted.
    if (s.Spec.InsecureSkipTLSVerify && has_ca) {
      errs.push_back(field::Invalid(spec.Child("insecureSkipTLSVerify"), true, "may not be true if caBundle is present"));
    }
  } else {
    // An object served in this process has no remote connection to verify, so neither trust
    // setting applies. The error gives the bundle's size, such as "3 bytes", rather than its
    // content.
    if (has_ca) {
      errs.push_back(field::Invalid(spec.Child("caBundle"), std::to_string(s.Spec.CABundle.data.size()) + " bytes",
                                    "local APIServices may not have a caBundle"));
    }
    if (s.Spec.InsecureSkipTLSVerify) {
      errs.push_back(
          field::Invalid(spec.Child("insecureSkipTLSVerify"), true, "local APIServices may not have insecureSkipTLSVerify"));
    }
  }
  return errs;
}

// `old` matters for the metadata rules only; the spec of the new object is judged on its own,
// without comparing it to the former one.
ErrorList ValidateAPIServiceUpdate(APIService& s, APIService& old) {
  ErrorList errs = mvalidation::ValidateObjectMetaUpdate(s.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateAPIService(s));
  return errs;
}

ErrorList ValidateAPIServiceStatus(const APIServiceStatus& status, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < status.Conditions.size(); ++i) {
    const std::string& st = status.Conditions[i].Status;
    if (st != kConditionTrue && st != kConditionFalse && st != kConditionUnknown) {
      // The index goes into the path, so a bad second entry is reported at
      // status.conditions[1].status. An empty status string is rejected as well.
      errs.push_back(field::NotSupported(path.Child("conditions").Index(static_cast<int64_t>(i)).Child("status"), st,
                                         {kConditionTrue, kConditionFalse, kConditionUnknown}));
    }
  }
  return errs;
}

ErrorList ValidateAPIServiceStatusUpdate(APIService& s, APIService& old) {
  ErrorList errs = mvalidation::ValidateObjectMetaUpdate(s.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateAPIServiceStatus(s.Status, field::NewPath("status")));
  return errs;
}

}  // namespace unicorv::aggregator::apis::apiregistration::validation
