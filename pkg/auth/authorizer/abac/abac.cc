/*
 * Loads a policy file into a list of rules and answers requests by walking that list. NewFromFile
 * decodes one rule per line and builds the authorizer; Authorize then asks Matches about the rules
 * in file order and allows at the first hit. Rules can only grant, so their order does not change
 * the outcome, and a request no rule matches is denied.
 */
#include "pkg/auth/authorizer/abac/abac.h"

#include <algorithm>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/abac/latest/latest.h"
#include "pkg/apis/abac/v0/types.h"

namespace unicorv::pkg::auth::authorizer::abac {
namespace {

namespace runtime = machinery::runtime;

bool SubjectMatches(const apis::abac::PolicySpec& p, const authz::Attributes& a) {
  const auto& u = a.GetUser();
  if (!p.User.empty()) {
    if (p.User == "*") return true;
    if (u && u->GetName() == p.User) return true;
  }
  if (!p.Group.empty()) {
    if (p.Group == "*") return true;
    if (u) {
      const auto& gs = u->GetGroups();
      if (std::find(gs.begin(), gs.end(), p.Group) != gs.end()) return true;
    }
  }
  // A rule that names neither a user nor a group ends here and matches no request.
  return false;
}

// An empty rule field is not a wildcard: it matches only an empty value, such as the namespace of
// a cluster-wide request.
bool FieldMatches(const std::string& rule, const std::string& value) { return rule == "*" || rule == value; }

bool PathMatches(const std::string& rule, const std::string& path) {
  if (rule == "*") return true;
  if (rule == path) return true;
  if (rule.ends_with("/*")) return path.starts_with(rule.substr(0, rule.size() - 1));
  return false;
}

}  // namespace

bool Matches(const apis::abac::Policy& policy, const authz::Attributes& a) {
  const apis::abac::PolicySpec& p = policy.Spec;
  if (!SubjectMatches(p, a)) return false;
  if (p.Readonly && !a.IsReadOnly()) return false;
  if (a.IsResourceRequest()) {
    return FieldMatches(p.Namespace, a.GetNamespace()) && FieldMatches(p.Resource, a.GetResource()) &&
           FieldMatches(p.APIGroup, a.GetAPIGroup());
  }
  // A rule without a path never grants a non-resource request, even one whose path is empty.
  return !p.NonResourcePath.empty() && PathMatches(p.NonResourcePath, a.GetPath());
}

authz::Decision PolicyAuthorizer::Authorize(const server::endpoints::request::Context&,
                                            const authz::Attributes& a) const {
  for (const apis::abac::Policy& p : policies_) {
    if (Matches(p, a)) return authz::Decision::Allow();
  }
  return authz::Decision::Deny("No policy matched.");
}

base::Result<std::shared_ptr<const PolicyAuthorizer>> NewFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  const runtime::serializer::CodecFactory& codecs = apis::abac::latest::Codecs();
  auto decoder = codecs.UniversalDecoder();
  const runtime::GroupVersionKind v0 = apis::abac::v0::SchemeGroupVersion().WithKind("Policy");
  // Stays empty for a file of blanks and comments; the load succeeds and the authorizer then
  // denies every request.
  PolicyList out;
  int line_no = 0, unversioned = 0;
  for (std::string_view line : base::strings::Split(text, '\n')) {
    ++line_no;
    std::string_view trimmed = base::strings::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    // A rule that names no version or kind, or an unknown one, is of the
    // older form: read it as v0 (its own version and kind, if any, still win).
    base::Result<runtime::DecodeResult> r = decoder->Decode(trimmed, nullptr, nullptr);
    // Cleared only when the first decode fails for one of the three reasons below; other errors
    // are reported without a second try.
    bool versioned = true;
    if (!r.ok() && (runtime::IsMissingVersion(r.status()) || runtime::IsMissingKind(r.status()) ||
                    runtime::IsNotRegisteredError(r.status()))) {
      versioned = false;
      // Replaces the first result, so when this fails too, its error is the one reported.
      r = decoder->Decode(trimmed, &v0, nullptr);
    }
    if (!r.ok()) {
      return base::Status(r.status().code(), "policy file " + path + ", line " + std::to_string(line_no) + ": " +
                                                 r.status().message());
    }
    const apis::abac::Policy* p = r->object ? r->object->As<apis::abac::Policy>() : nullptr;
    if (p == nullptr) {
      return base::InvalidArgument("unrecognized object: " + std::string(trimmed));
    }
    if (!versioned) ++unversioned;
    // Copied, since p points into the object held by r, which goes away with this iteration.
    out.push_back(*p);
  }
  if (unversioned > 0) {
    base::LogWarning(
        "Policy file {} contained unversioned rules. See docs/admin/authorization.md#abac-mode for ABAC file "
        "format details.",
        path);
  }
  return std::make_shared<const PolicyAuthorizer>(std::move(out));
}

}  // namespace unicorv::pkg::auth::authorizer::abac
