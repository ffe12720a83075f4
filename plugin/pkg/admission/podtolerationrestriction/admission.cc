/*
 * Merges a namespace's default tolerations into pods on create, and checks pods against the
 * namespace's whitelist on create and update alike. Both lists are read from annotations on each
 * request, so the plugin takes no configuration and a changed annotation counts from the next
 * lookup that sees it. Admit works on a copy of the pod's tolerations and needs the lister and the
 * client set beforehand, which Validate checks.
 */
#include "plugin/pkg/admission/podtolerationrestriction/admission.h"

#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "pkg/util/tolerations/tolerations.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::podtolerationrestriction {

namespace apierrors = machinery::api::errors;
namespace tolerations = ::unicorv::pkg::util::tolerations;
using sadmission::Error;

namespace {

// An absent annotation and an empty one both give an empty list. Text that does not decode gives
// an error naming the namespace and the key, so it is not mistaken for "nothing set".
base::Result<std::vector<api::Toleration>> FromAnnotation(const api::Namespace& ns, const char* key) {
  std::vector<api::Toleration> out;
  auto it = ns.ObjectMeta.Annotations.find(key);
  if (it == ns.ObjectMeta.Annotations.end() || it->second.empty()) return out;
  machinery::reflect::JsonDecodeOptions opts;
  opts.case_insensitive_fallback = true;
  if (auto s = machinery::reflect::FromJson(it->second, &out, opts); !s.ok()) {
    return base::InvalidArgument("namespace " + ns.ObjectMeta.Name + " annotation " + key + ": " + s.message());
  }
  return out;
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<PodTolerationRestriction>());
  });
}

void PodTolerationRestriction::SetExternalCorvInformerFactory(
    std::shared_ptr<initializer::ExternalInformerFactory> factory) {
  if (factory) SetNamespaceLister(factory->Namespaces(), factory->NamespacesHaveSynced());
}

void PodTolerationRestriction::SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister,
                                                  std::function<bool()> synced) {
  lister_ = std::move(lister);
  handler_.SetReadyFunc(std::move(synced));
}

Error PodTolerationRestriction::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing namespaceLister"));
  if (!client_) return Error(base::FailedPrecondition("missing client"));
  return {};
}

Error PodTolerationRestriction::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  auto* pod = listers::PodOf(a);
  if (!pod) return {};
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto got = lister_->Get(a.GetNamespace());
  // A namespace the cache lacks may simply be new, so it is read live before the request fails.
  // Errors other than not-found skip this step.
  if (got.err && apierrors::IsNotFound(got.err)) got = client_->GetNamespace(ctx, a.GetNamespace());
  if (got.err || !got.ns) return apierrors::ToError(apierrors::NewInternalError(got.err));
  auto forbid = [&](const std::string& why) { return sadmission::NewForbidden(a, Error(base::PermissionDenied(why))); };

  // A copy, so that a refusal further down leaves the pod's own list untouched.
  std::vector<api::Toleration> merged = pod->Spec.Tolerations;
  // An update gets no defaults, and their annotation is not even parsed then, so a malformed one
  // blocks creates but not updates.
  if (a.GetOperation() == sadmission::Operation::kCreate) {
    auto defaults = FromAnnotation(*got.ns, kDefaultTolerationsAnnotation);
    if (!defaults.ok()) return apierrors::ToError(apierrors::NewInternalError(Error(defaults.status())));
    // Has to come before the merge, which would otherwise face two differing tolerations for the
    // same key and effect.
    if (tolerations::IsConflict(*defaults, merged)) {
      return forbid("namespace tolerations and pod tolerations conflict");
    }
    merged = tolerations::MergeTolerations(*defaults, merged);
  }
  auto whitelist = FromAnnotation(*got.ns, kTolerationsWhitelistAnnotation);
  // An unreadable whitelist stops the request; going on with an empty list would lift the
  // restriction.
  if (!whitelist.ok()) return apierrors::ToError(apierrors::NewInternalError(Error(whitelist.status())));
  // The defaults are checked along with the pod's own entries, so a namespace whose defaults fall
  // outside its whitelist can have a new pod refused for a toleration the pod never asked for.
  if (!tolerations::VerifyAgainstWhitelist(merged, *whitelist)) {
    return forbid("pod tolerations (possibly merged with namespace default tolerations) conflict with its "
                  "namespace whitelist");
  }
  // On update this puts back the list the pod came with, since nothing was merged.
  pod->Spec.Tolerations = std::move(merged);
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::podtolerationrestriction
