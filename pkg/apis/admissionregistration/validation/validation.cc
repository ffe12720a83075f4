/*
 * Checks configurations and returns the errors found, each with the path of its field. A
 * configuration check covers the metadata first, then each entry by index: its name, its rules and
 * its failure policy. Initializer and hook rules share ValidateRule, but hook rules also carry
 * operations and may name subresources. Update checks run the same rules on the new object before
 * comparing its metadata with the old. Nothing stops at the first error, so one bad value can
 * yield several.
 */
#include "pkg/apis/admissionregistration/validation/validation.h"

#include <set>

#include "fmt/format.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::pkg::apis::admissionregistration::validation {

namespace field = machinery::util::validation::field;
namespace mvalidation = machinery::api::validation;
using field::BadValue;

namespace {

// The whole list is printed in "supported values" messages, so its order is part of the error
// text.
const std::vector<std::string>& SupportedOperations() {
  static const auto* ops = new std::vector<std::string>{"*", "CONNECT", "CREATE", "DELETE", "UPDATE"};
  return *ops;
}

// A list prints as a typed literal, as bad values of no simple kind do.
BadValue ListValue(const std::vector<std::string>& items) { return mvalidation::MakeBadValue(items); }

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

// Each test runs regardless of the others. An empty name gives three errors: required, not a DNS
// subdomain, and too few dots. "a.b" is a valid subdomain and gives only the last.
ErrorList ValidateEntryName(const std::string& name, const Path& path) {
  ErrorList errs;
  Path p = path.Child("name");
  if (name.empty()) errs.push_back(field::Required(p, ""));
  auto msgs = machinery::util::validation::IsDNS1123Subdomain(name);
  if (!msgs.empty()) {
    std::string joined;
    for (size_t i = 0; i < msgs.size(); ++i) joined += (i > 0 ? "," : "") + msgs[i];
    errs.push_back(field::Invalid(p, name, joined));
  }
  size_t dots = 0;
  // The comparison adds 1 for a dot and 0 otherwise, so "a.b.c" counts 2 and passes.
  for (char c : name) dots += c == '.';
  if (dots < 2) errs.push_back(field::Invalid(p, name, "should be a domain with at least two dots"));
  return errs;
}

// An unset policy passes. A present but empty one does not, as it equals neither supported value.
ErrorList ValidateFailurePolicy(const std::optional<FailurePolicyType>& policy, const Path& path) {
  ErrorList errs;
  // "Fail" must be accepted: a webhook whose failure should reject the
  // request has no other way to say so.
  if (policy && *policy != kIgnore && *policy != kFail) {
    errs.push_back(field::NotSupported(path, *policy, {kIgnore, kFail}));
  }
  return errs;
}

// The entries and their field name are passed beside the object because the two configuration
// kinds name their lists differently. An empty list is valid, leaving only the metadata to check.
template <typename Config, typename Entry, typename Fn>
ErrorList ValidateConfig(const Config& c, const std::vector<Entry>& entries, const char* name, Fn fn) {
  // The false argument says that the object has no namespace, in line with the kinds being root
  // scoped.
  ErrorList errs =
      mvalidation::ValidateObjectMeta(c.ObjectMeta, false, mvalidation::NameIsDNSSubdomain, field::NewPath("metadata"));
  for (size_t i = 0; i < entries.size(); ++i) field::Append(errs, fn(entries[i], field::NewPath(name).Index(i)));
  return errs;
}

}  // namespace

bool HasWildcard(const std::vector<std::string>& items) { return Contains(items, "*"); }

bool HasWildcardOperation(const std::vector<OperationType>& operations) { return Contains(operations, "*"); }

ErrorList ValidateInitializerConfiguration(const InitializerConfiguration& c) {
  return ValidateConfig(c, c.Initializers, "initializers", ValidateInitializer);
}

// The parameters are not const because the metadata comparison may alter the new object. The
// create rules run before it and so see the metadata as submitted.
ErrorList ValidateInitializerConfigurationUpdate(InitializerConfiguration& c, InitializerConfiguration& old) {
  ErrorList errs = ValidateInitializerConfiguration(c);
  field::Append(errs, mvalidation::ValidateObjectMetaUpdate(c.ObjectMeta, old.ObjectMeta, field::NewPath("metadata")));
  return errs;
}

ErrorList ValidateExternalAdmissionHookConfiguration(const ExternalAdmissionHookConfiguration& c) {
  return ValidateConfig(c, c.ExternalAdmissionHooks, "externalAdmissionHooks", ValidateExternalAdmissionHook);
}

ErrorList ValidateExternalAdmissionHookConfigurationUpdate(ExternalAdmissionHookConfiguration& c,
                                                           ExternalAdmissionHookConfiguration& old) {
  ErrorList errs = ValidateExternalAdmissionHookConfiguration(c);
  field::Append(errs, mvalidation::ValidateObjectMetaUpdate(c.ObjectMeta, old.ObjectMeta, field::NewPath("metadata")));
  return errs;
}

ErrorList ValidateInitializer(const Initializer& in, const Path& path) {
  ErrorList errs = ValidateEntryName(in.Name, path);
  for (size_t i = 0; i < in.Rules.size(); ++i) {
    // The false argument refuses subresources, so "pods/status" is an error for an initializer
    // though it is fine for a hook.
    field::Append(errs, ValidateRule(in.Rules[i], path.Child("rules").Index(i), false));
  }
  field::Append(errs, ValidateFailurePolicy(in.FailurePolicy, path.Child("failurePolicy")));
  return errs;
}

ErrorList ValidateExternalAdmissionHook(const ExternalAdmissionHook& h, const Path& path) {
  ErrorList errs = ValidateEntryName(h.Name, path);
  for (size_t i = 0; i < h.Rules.size(); ++i) {
    field::Append(errs, ValidateRuleWithOperations(h.Rules[i], path.Child("rules").Index(i)));
  }
  field::Append(errs, ValidateFailurePolicy(h.FailurePolicy, path.Child("failurePolicy")));
  return errs;
}

ErrorList ValidateRuleWithOperations(const RuleWithOperations& rule, const Path& path) {
  ErrorList errs;
  Path ops = path.Child("operations");
  if (rule.Operations.empty()) errs.push_back(field::Required(ops, ""));
  // A lone "*" passes. The size counts entries, not distinct values, so "*" given twice is refused
  // as well.
  if (rule.Operations.size() > 1 && HasWildcardOperation(rule.Operations)) {
    errs.push_back(
        field::Invalid(ops, ListValue(rule.Operations), "if '*' is present, must not specify other operations"));
  }
  // "*" is itself in the supported list, so the wildcard gets no second error here.
  for (size_t i = 0; i < rule.Operations.size(); ++i) {
    if (!Contains(SupportedOperations(), rule.Operations[i])) {
      errs.push_back(field::NotSupported(ops.Index(i), rule.Operations[i], SupportedOperations()));
    }
  }
  // The rule is inline in the JSON, so it is checked under the same path: errors read
  // rules[0].apiGroups, with no extra level.
  field::Append(errs, ValidateRule(rule.Rule, path, true));
  return errs;
}

ErrorList ValidateRule(const Rule& rule, const Path& path, bool allow_subresources) {
  ErrorList errs;
  // Only the list must be non-empty; an empty string inside it is accepted as a group. Versions
  // differ, as the loop further down refuses empty entries.
  if (rule.APIGroups.empty()) errs.push_back(field::Required(path.Child("apiGroups"), ""));
  if (rule.APIGroups.size() > 1 && HasWildcard(rule.APIGroups)) {
    errs.push_back(field::Invalid(path.Child("apiGroups"), ListValue(rule.APIGroups),
                                  "if '*' is present, must not specify other API groups"));
  }
  if (rule.APIVersions.empty()) errs.push_back(field::Required(path.Child("apiVersions"), ""));
  if (rule.APIVersions.size() > 1 && HasWildcard(rule.APIVersions)) {
    errs.push_back(field::Invalid(path.Child("apiVersions"), ListValue(rule.APIVersions),
                                  "if '*' is present, must not specify other API versions"));
  }
  for (size_t i = 0; i < rule.APIVersions.size(); ++i) {
    if (rule.APIVersions[i].empty()) errs.push_back(field::Required(path.Child("apiVersions").Index(i), ""));
  }
  Path res = path.Child("resources");
  field::Append(errs, allow_subresources ? ValidateResources(rule.Resources, res)
                                         : ValidateResourcesNoSubResources(rule.Resources, res));
  return errs;
}

ErrorList ValidateResourcesNoSubResources(const std::vector<std::string>& resources, const Path& path) {
  ErrorList errs;
  if (resources.empty()) errs.push_back(field::Required(path, ""));
  for (size_t i = 0; i < resources.size(); ++i) {
    const std::string& r = resources[i];
    if (r.empty()) errs.push_back(field::Required(path.Index(i), ""));
    if (r.find('/') != std::string::npos) {
      errs.push_back(field::Invalid(path.Index(i), r, "must not specify subresources"));
    }
  }
  if (resources.size() > 1 && HasWildcard(resources)) {
    errs.push_back(field::Invalid(path, ListValue(resources), "if '*' is present, must not specify other resources"));
  }
  return errs;
}

ErrorList ValidateResources(const std::vector<std::string>& resources, const Path& path) {
  ErrorList errs;
  if (resources.empty()) errs.push_back(field::Required(path, ""));
  std::set<std::string> res_with_wildcard_sub, sub_with_wildcard_res;
  bool has_double_wildcard = false, has_single_wildcard = false, has_resource_without_sub = false;
  for (size_t i = 0; i < resources.size(); ++i) {
    const std::string& r = resources[i];
    if (r.empty()) {
      errs.push_back(field::Required(path.Index(i), ""));
      // An empty entry has been reported already and takes no part in the wildcard checks.
      continue;
    }
    if (r == "*/*") has_double_wildcard = true;
    if (r == "*") has_single_wildcard = true;
    size_t slash = r.find('/');
    if (slash == std::string::npos) {
      // "*" conflicts only with other bare names. It may stand beside "pods/status", and "*" twice
      // passes too.
      if (r != "*") has_resource_without_sub = true;
      continue;
    }
    // The split is at the first slash, so "pods/status" gives "pods" and "status".
    std::string res = r.substr(0, slash), sub = r.substr(slash + 1);
    if (res_with_wildcard_sub.count(res)) {
      errs.push_back(field::Invalid(path.Index(i), r, fmt::format("if '{}/*' is present, must not specify {}", res, r)));
    }
    if (sub_with_wildcard_res.count(sub)) {
      errs.push_back(field::Invalid(path.Index(i), r, fmt::format("if '*/{}' is present, must not specify {}", sub, r)));
    }
    if (sub == "*") res_with_wildcard_sub.insert(res);
    if (res == "*") sub_with_wildcard_res.insert(sub);
  }
  if (resources.size() > 1 && has_double_wildcard) {
    errs.push_back(field::Invalid(path, ListValue(resources), "if '*/*' is present, must not specify other resources"));
  }
  if (has_single_wildcard && has_resource_without_sub) {
    errs.push_back(field::Invalid(path, ListValue(resources),
                                  "if '*' is present, must not specify other resources without subresources"));
  }
  return errs;
}

}  // namespace unicorv::pkg::apis::admissionregistration::validation
