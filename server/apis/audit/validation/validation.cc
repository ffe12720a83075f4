/*
 * Checks a policy rule by rule and gathers the findings in one list instead of stopping at the
 * first. ValidatePolicy builds the path of each rule and the helpers append to the shared list, so
 * an empty result means the policy passed.
 */
#include "server/apis/audit/validation/validation.h"

#include "machinery/api/validation/objectmeta.h"

namespace unicorv::server::apis::audit::validation {

namespace field = machinery::util::validation::field;

namespace {

// Missing and unknown levels give different errors. The match is exact, so "metadata" is refused
// here; in LevelRank it would count as None.
void ValidateLevel(const Level& level, const field::Path& path, field::ErrorList& errs) {
  if (level.empty()) {
    errs.push_back(field::Required(path, ""));
  } else if (level != kLevelNone && level != kLevelMetadata && level != kLevelRequest &&
             level != kLevelRequestResponse) {
    errs.push_back(field::NotSupported(path, level,
                                       {std::string(kLevelNone), std::string(kLevelMetadata),
                                        std::string(kLevelRequest), std::string(kLevelRequestResponse)}));
  }
}

// A rule's level, and a rule that names both resources and plain paths.
void ValidatePolicyRule(const PolicyRule& r, const field::Path& p, field::ErrorList& errs) {
  ValidateLevel(r.Level, p.Child("level"), errs);
  // A namespace counts as a resource restriction, so /healthz* with only a namespace is refused
  // too. Users, groups and verbs may go with either kind.
  if (!r.NonResourceURLs.empty() && (!r.Resources.empty() || !r.Namespaces.empty())) {
    errs.push_back(field::Invalid(p.Child("nonResourceURLs"),
                                  machinery::api::validation::MakeBadValue(r.NonResourceURLs),
                                  "rules cannot apply to both regular resources and non-resource URLs"));
  }
}

}  // namespace

field::ErrorList ValidatePolicy(const Policy& policy) {
  field::ErrorList errs;
  const field::Path rules = field::NewPath("rules");
  for (size_t i = 0; i < policy.Rules.size(); ++i) {
    ValidatePolicyRule(policy.Rules[i], rules.Index(static_cast<int64_t>(i)), errs);
  }
  return errs;
}

}  // namespace unicorv::server::apis::audit::validation
