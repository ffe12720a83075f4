/*
 * Settles a new pod's service account, then looks that account up and uses it to check the pod's
 * secrets, add a token volume with its mounts, and fill in pull secrets. Admit changes the pod in
 * place and returns at the first problem, so a refused pod may already be partly changed. The
 * listers must be set before Admit runs, which Validate checks, and they are read only after the
 * handler reports ready. Mirror pods leave early, before any lookup.
 */
#include "plugin/pkg/admission/serviceaccount/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/validation/annotations.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::serviceaccount {

namespace apierrors = machinery::api::errors;
using sadmission::Error;

namespace {

Error Forbid(const sadmission::Attributes& a, std::string message) {
  return sadmission::NewForbidden(a, Error(base::FailedPrecondition(std::move(message))));
}

// Every secret the pod names, by where it is named.
struct SecretUse {
  std::string name;
  std::string where;
};

// Collects names from volumes, projected volumes, env and envFrom, in init containers too. A
// secret used twice is listed twice, and the order decides which one a refusal mentions.
std::vector<SecretUse> SecretsOf(const api::Pod& pod) {
  std::vector<SecretUse> out;
  for (const auto& v : pod.Spec.Volumes) {
    if (v.VolumeSource.Secret) out.push_back({v.VolumeSource.Secret->SecretName, "volume with secret.secretName"});
    if (v.VolumeSource.Projected) {
      for (const auto& p : v.VolumeSource.Projected->Sources) {
        if (p.Secret) out.push_back({p.Secret->LocalObjectReference.Name, "projected volume with secret.name"});
      }
    }
  }
  for (const auto* list : {&pod.Spec.Containers, &pod.Spec.InitContainers}) {
    for (const auto& c : *list) {
      for (const auto& e : c.Env) {
        if (e.ValueFrom && e.ValueFrom->SecretKeyRef) {
          out.push_back({e.ValueFrom->SecretKeyRef->LocalObjectReference.Name, "env with secretKeyRef.name"});
        }
      }
      for (const auto& e : c.EnvFrom) {
        if (e.SecretRef) out.push_back({e.SecretRef->LocalObjectReference.Name, "envFrom with secretRef.name"});
      }
    }
  }
  return out;
}

// A secret counts when its type is the token type and its name annotation matches the account; the
// UID is then compared where both sides have one.
bool IsTokenFor(const api::Secret& s, const api::ServiceAccount& sa) {
  if (s.Type != api::kSecretTypeServiceAccountToken) return false;
  const auto& ann = s.ObjectMeta.Annotations;
  auto name = ann.find(api::kServiceAccountNameKey);
  if (name == ann.end() || name->second != sa.ObjectMeta.Name) return false;
  // A token of an earlier account of the same name does not count.
  auto uid = ann.find(api::kServiceAccountUIDKey);
  // A missing UID annotation or an account without a UID cannot disprove the match, so both are
  // accepted. With "old-uid" against "builder-uid" the token is rejected.
  return uid == ann.end() || sa.ObjectMeta.UID.empty() || uid->second == sa.ObjectMeta.UID;
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<ServiceAccount>());
  });
}

void ServiceAccount::SetSources(std::shared_ptr<listers::Sources> sources) {
  SetListers(sources->service_accounts, sources->secrets, sources->synced);
}

void ServiceAccount::SetListers(std::shared_ptr<const listers::ServiceAccountLister> accounts,
                                std::shared_ptr<const listers::SecretLister> secrets, std::function<bool()> synced) {
  accounts_ = std::move(accounts);
  secrets_ = std::move(secrets);
  // Without a synced function the handler's readiness is left as it was, so callers with ready
  // listers can omit it.
  if (synced) handler_.SetReadyFunc(std::move(synced));
}

Error ServiceAccount::Validate() const {
  if (!accounts_) return Error(base::FailedPrecondition("missing service account lister"));
  if (!secrets_) return Error(base::FailedPrecondition("missing secret lister"));
  return {};
}

// A token must both be listed in the account's Secrets and pass IsTokenFor; a reference to a
// secret that is not in the namespace is simply never matched. No match is not an error here: the
// name comes back empty and Admit decides what that means.
listers::Got<std::string> ServiceAccount::TokenName(const api::ServiceAccount& sa) const {
  std::set<std::string> referenced;
  for (const auto& ref : sa.Secrets) referenced.insert(ref.Name);
  auto secrets = secrets_->List(sa.ObjectMeta.Namespace);
  if (secrets.err) return {{}, secrets.err};
  std::string best;
  for (const auto& s : secrets.value) {
    if (!referenced.contains(s.ObjectMeta.Name) || !IsTokenFor(s, sa)) continue;
    // Taking the smallest name makes the choice independent of the lister's order:
    // "default-token-b" and "default-token-a" give "default-token-a" either way round.
    if (best.empty() || s.ObjectMeta.Name < best) best = s.ObjectMeta.Name;
  }
  return {best, {}};
}

Error ServiceAccount::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  // Subresource requests on pods also carry pod names but are not pod creations to be filled in,
  // so they pass untouched.
  if (!a.GetSubresource().empty() || !a.GetKind().Group.empty() || a.GetKind().Kind != "Pod") return {};
  if (!a.GetObject() || !*a.GetObject()) return {};
  auto* pod = a.GetObject()->As<api::Pod>();
  if (!pod) {
    return apierrors::ToError(apierrors::NewBadRequest("Resource was marked with kind Pod but was unable to be converted"));
  }

  // Mirror pods come from a node's own files: no account, no secrets.
  if (pod->ObjectMeta.Annotations.contains(std::string(::unicorv::pkg::api::validation::kMirrorPodAnnotationKey))) {
    // This check has to precede the defaulting below, which would give every mirror pod an account
    // name.
    if (!pod->Spec.ServiceAccountName.empty()) return Forbid(a, "a mirror pod may not reference service accounts");
    if (!SecretsOf(*pod).empty()) return Forbid(a, "a mirror pod may not reference secrets");
    return {};
  }

  if (pod->Spec.ServiceAccountName.empty()) pod->Spec.ServiceAccountName = kDefaultServiceAccountName;
  const std::string& ns = a.GetNamespace();
  // This refers into the pod itself, so it is taken after the default is filled in.
  const std::string& name = pod->Spec.ServiceAccountName;

  // Waiting comes before the lookup because a lister that is still filling could report an
  // existing account as not found.
  if (!handler_.WaitForReady(ctx)) return Forbid(a, "not yet ready to handle request");
  auto got = accounts_->Get(ns, name);
  if (got.err) {
    if (apierrors::IsNotFound(got.err)) {
      return Forbid(a, fmt::format("service account {}/{} was not found, retry after the service account is created",
                                   ns, name));
    }
    return Forbid(a, fmt::format("error looking up service account {}/{}: {}", ns, name, got.err.Text()));
  }
  const api::ServiceAccount& sa = got.value;

  auto enforce = sa.ObjectMeta.Annotations.find(kEnforceMountableSecretsAnnotation);
  // Only the exact value "true" turns enforcement on. The check runs before the token volume is
  // added, so it judges just what the pod asked for.
  if (enforce != sa.ObjectMeta.Annotations.end() && enforce->second == "true") {
    std::set<std::string> allowed;
    for (const auto& ref : sa.Secrets) allowed.insert(ref.Name);
    for (const auto& use : SecretsOf(*pod)) {
      if (!allowed.contains(use.name)) {
        // Quoting escapes the pod's text, so a newline or quote in a secret name stays visible
        // inside the message.
        return Forbid(a, fmt::format("{}={} is not allowed because service account {} does not reference that "
                                     "secret",
                                     use.where, base::strings::Quote(use.name), name));
      }
    }
  }

  // The pod's setting wins over the account's, and with neither set the token is mounted. A pod
  // that says true overrides an account that says false.
  bool automount = true;
  if (pod->Spec.AutomountServiceAccountToken) {
    automount = *pod->Spec.AutomountServiceAccountToken;
  } else if (sa.AutomountServiceAccountToken) {
    automount = *sa.AutomountServiceAccountToken;
  }
  if (automount) {
    auto token = TokenName(sa);
    if (token.err) {
      return Forbid(a, fmt::format("Error looking up service account token for {}/{}: {}", ns, name, token.err.Text()));
    }
    if (token.value.empty()) {
      // A server timeout: clients retry it, and the token controller will
      // have made the token by then.
      auto status = apierrors::NewServerTimeout({"", "serviceaccounts"}, "create pod", 1)->ErrStatus;
      // Only the message is replaced. The rest of the status stays, so callers still recognise it
      // as a server timeout.
      status.Message = fmt::format("No API token found for service account {}, retry after the token is "
                                   "automatically created and added to the service account",
                                   base::strings::Quote(name));
      return apierrors::ToError(std::make_shared<const apierrors::StatusError>(std::move(status)));
    }
    // The volume that already holds the token, else a new one under a free
    // name.
    std::string volume;
    std::set<std::string> taken;
    for (const auto& v : pod->Spec.Volumes) {
      taken.insert(v.Name);
      // The first volume with this secret wins. Names are gathered in the same pass for the clash
      // check below.
      if (volume.empty() && v.VolumeSource.Secret && v.VolumeSource.Secret->SecretName == token.value) volume = v.Name;
    }
    if (volume.empty()) {
      volume = token.value;
      // If "default-token-a" is taken the loop tries "default-token-a-1", then "-2", until a name
      // is free; volume names must be unique within a pod.
      for (int i = 1; taken.contains(volume); ++i) volume = fmt::format("{}-{}", token.value, i);
      api::Volume v;
      v.Name = volume;
      v.VolumeSource.Secret.emplace();
      v.VolumeSource.Secret->SecretName = token.value;
      pod->Spec.Volumes.push_back(std::move(v));
    }
    for (auto* list : {&pod->Spec.InitContainers, &pod->Spec.Containers}) {
      for (auto& c : *list) {
        // A container that already mounts something at the token path keeps it, since two mounts
        // cannot share one path. The comparison is on the exact path text.
        const bool mounted = std::any_of(c.VolumeMounts.begin(), c.VolumeMounts.end(),
                                         [](const api::VolumeMount& m) { return m.MountPath == kDefaultAPITokenMountPath; });
        if (mounted) continue;
        api::VolumeMount m;
        m.Name = volume;
        m.ReadOnly = true;
        m.MountPath = kDefaultAPITokenMountPath;
        c.VolumeMounts.push_back(std::move(m));
      }
    }
  }

  // The lists are not merged: one pull secret on the pod is enough to keep out all of the
  // account's.
  if (pod->Spec.ImagePullSecrets.empty()) pod->Spec.ImagePullSecrets = sa.ImagePullSecrets;
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::serviceaccount
