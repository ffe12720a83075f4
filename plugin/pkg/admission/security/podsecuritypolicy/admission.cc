/*
 * Decides whether a pod may enter by trying security policies on a copy of it until one fits.
 * Admit takes the policies from the lister, puts them in order, skips those that MayUse denies to
 * both the requester and the pod's service account, and hands the copy to Apply, which fills in
 * defaults and collects errors. Only a copy without errors replaces the request's pod. Admit uses
 * the authorizer and the lister directly, so both must be set first, which Validate checks.
 */
#include "plugin/pkg/admission/security/podsecuritypolicy/admission.h"

#include <algorithm>
#include <vector>

#include "fmt/format.h"
#include "machinery/api/errors/errors.h"
#include "pkg/security/podsecuritypolicy/provider.h"
#include "server/admission/errors.h"
#include "server/authentication/serviceaccount/util.h"

namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy {

namespace apierrors = machinery::api::errors;
namespace psp = ::unicorv::pkg::security::podsecuritypolicy;
namespace extensions = ::unicorv::pkg::apis::extensions;
namespace api = ::unicorv::pkg::api;
namespace field = machinery::util::validation::field;
namespace serviceaccount = server::authentication::serviceaccount;
namespace user = server::authentication::user;
using sadmission::Error;

namespace {

// Asks about one named policy in the pod's namespace. Only the allowed flag of the decision is
// read, so any other outcome counts as a no.
bool MayUse(const sadmission::request::Context& ctx, const authorizer::Authorizer& authz, const user::InfoPtr& who,
            const std::string& ns, const std::string& policy) {
  // Admit passes a null account when the pod names no service account.
  if (!who) return false;
  authorizer::AttributesRecord r;
  r.User = who;
  r.Verb = "use";
  r.Namespace = ns;
  r.APIGroup = extensions::kGroupName;
  r.Resource = "podsecuritypolicies";
  r.Name = policy;
  r.ResourceRequest = true;
  return authz.Authorize(ctx, r).allowed;
}

// The pod with the policy's defaults, and what the policy still refuses.
field::ErrorList Apply(const psp::Provider& p, api::Pod& pod) {
  // Goes first because the container defaults below are computed from the pod with this context
  // already in place.
  pod.Spec.SecurityContext = p.CreatePodSecurityContext(pod);
  for (auto* list : {&pod.Spec.InitContainers, &pod.Spec.Containers}) {
    for (auto& c : *list) c.SecurityContext = p.CreateContainerSecurityContext(pod, c);
  }
  field::ErrorList errs = p.ValidatePodSecurityContext(pod, field::NewPath("spec", "securityContext"));
  struct List {
    const char* name;
    const std::vector<api::Container>& containers;
  };
  for (const List& l : {List{"initContainers", pod.Spec.InitContainers}, List{"containers", pod.Spec.Containers}}) {
    for (size_t i = 0; i < l.containers.size(); ++i) {
      // The path tells the two lists apart: an error in the second init container is reported
      // under spec.initContainers[1].securityContext.
      field::Append(errs, p.ValidateContainerSecurityContext(
                              pod, l.containers[i],
                              field::NewPath("spec", l.name).Index(static_cast<int64_t>(i)).Child("securityContext")));
    }
  }
  return errs;
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  // The configuration argument is ignored, and the plugin starts with neither authorizer nor
  // lister; the setters supply them afterwards.
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<Plugin>());
  });
}

void Plugin::SetLister(std::shared_ptr<const listers::PodSecurityPolicyLister> lister, std::function<bool()> synced) {
  lister_ = std::move(lister);
  // An empty function leaves the handler's readiness as it was.
  if (synced) handler_.SetReadyFunc(std::move(synced));
}

Error Plugin::Validate() const {
  if (!authorizer_) return Error(base::FailedPrecondition("missing authorizer"));
  if (!lister_) return Error(base::FailedPrecondition("missing podSecurityPolicy lister"));
  return {};
}

Error Plugin::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  api::Pod* pod = listers::PodOf(a);
  // Returns before the readiness wait, so a request with no pod to check is not held up by
  // policies still loading.
  if (!pod) return {};
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto policies = lister_->List();
  if (policies.err) return apierrors::ToError(apierrors::NewInternalError(policies.err));
  // On update the policy that admitted the pod goes first, so that the
  // fixed security settings are not defaulted anew by another one.
  std::string admitted;
  // Read from the old object and not the incoming one, so an annotation sent with the request has
  // no say in the order.
  if (const auto& old = a.GetOldObject(); old && old->As<api::Pod>()) {
    const auto& ann = old->As<api::Pod>()->ObjectMeta.Annotations;
    if (auto it = ann.find(kValidatedPSPAnnotation); it != ann.end()) admitted = it->second;
  }
  std::sort(policies.value.begin(), policies.value.end(), [&](const auto& x, const auto& y) {
    // false sorts before true: with admitted "restricted", the key {false, "restricted"} comes
    // ahead of {true, "privileged"}. On a create admitted is empty, so the names decide.
    return std::pair{x.ObjectMeta.Name != admitted, x.ObjectMeta.Name} < std::pair{y.ObjectMeta.Name != admitted, y.ObjectMeta.Name};
  });

  const std::string& ns = a.GetNamespace();
  user::InfoPtr account;
  if (!pod->Spec.ServiceAccountName.empty()) {
    account = std::make_shared<user::DefaultInfo>(
        serviceaccount::MakeUsername(ns, pod->Spec.ServiceAccountName), "",
        std::vector<std::string>{std::string(serviceaccount::kAllServiceAccountsGroup),
                                 std::string(serviceaccount::kServiceAccountGroupPrefix) + ns});
  }

  std::vector<std::string> reasons;
  for (const auto& policy : policies.value) {
    const std::string& name = policy.ObjectMeta.Name;
    // A grant to either identity is enough. A skipped policy adds no reason, so the list stays
    // empty when nothing is usable.
    if (!MayUse(ctx, *authorizer_, a.GetUserInfo(), ns, name) && !MayUse(ctx, *authorizer_, account, ns, name)) {
      continue;
    }
    auto provider = psp::Provider::New(policy);
    // A policy that yields no provider is noted and passed over; a later one may still admit the
    // pod.
    if (!provider.ok()) {
      reasons.push_back(fmt::format("{}: {}", name, provider.status().message()));
      continue;
    }
    // A fresh copy per policy keeps the defaults of a failed attempt out of the next one and out
    // of a refused pod.
    api::Pod candidate = *pod;
    field::ErrorList errs = Apply(**provider, candidate);
    if (errs.empty()) {
      candidate.ObjectMeta.Annotations[kValidatedPSPAnnotation] = name;
      *pod = std::move(candidate);
      return {};
    }
    for (const auto& e : errs) reasons.push_back(fmt::format("{}: {}", name, e.String()));
  }
  // No usable policy admits the pod: refused, never admitted by default.
  const std::string why = reasons.empty() ? std::string("no providers available to validate pod request")
                                          : fmt::format("[{}]", fmt::join(reasons, " "));
  return sadmission::NewForbidden(
      a, Error(base::PermissionDenied(fmt::format("unable to validate against any pod security policy: {}", why))));
}

}  // namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy
