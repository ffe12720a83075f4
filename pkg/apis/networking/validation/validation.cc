/*
 * Checks network policies on create and update, gathering errors in one list and not stopping at
 * the first. Creation joins the metadata errors with those of a walk over the spec; an update
 * applies the metadata update rules and then refuses a changed spec. Paths grow as the walk
 * descends, so an error names its element, for example spec.ingress[0].ports[1].port.
 */
#include "pkg/apis/networking/validation/validation.h"

#include "machinery/api/validation/objectmeta.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::networking::validation {

namespace field = machinery::util::validation::field;
namespace mvalidation = machinery::api::validation;
namespace core = api::validation;
namespace uvalidation = machinery::util::validation;
using machinery::apis::meta::v1::validation::ValidateLabelSelector;

// Handed to ValidateObjectMeta as the name check, so the signature has to stay one which that
// function accepts.
Messages ValidateNetworkPolicyName(std::string_view name, bool prefix) {
  return mvalidation::NameIsDNSSubdomain(name, prefix);
}

ErrorList ValidateNetworkPolicySpec(const NetworkPolicySpec& spec, const Path& path) {
  ErrorList errs = ValidateLabelSelector(&spec.PodSelector, path.Child("podSelector"));
  // Without an ingress list the pod selector's errors are still returned.
  if (!spec.Ingress) return errs;
  for (size_t i = 0; i < spec.Ingress->size(); ++i) {
    const auto& rule = (*spec.Ingress)[i];
    Path r = path.Child("ingress").Index(i);
    if (rule.Ports) {
      for (size_t j = 0; j < rule.Ports->size(); ++j) {
        const auto& port = (*rule.Ports)[j];
        Path q = r.Child("ports").Index(j);
        // An absent protocol passes. The match is case-sensitive: "TCP" is accepted and "tcp" is
        // not.
        if (port.Protocol && *port.Protocol != "TCP" && *port.Protocol != "UDP") {
          errs.push_back(field::NotSupported(q.Child("protocol"), *port.Protocol, {"TCP", "UDP"}));
        }
        if (port.Port) {
          // The stored type picks the rule: the integer 80 is checked as a port number, the string
          // "80" as a port name. One bad value can add several errors, one for each message.
          if (port.Port->type == machinery::util::intstr::Type::kInt) {
            for (const auto& m : uvalidation::IsValidPortNum(port.Port->intVal)) {
              errs.push_back(field::Invalid(q.Child("port"), port.Port->intVal, m));
            }
          } else {
            for (const auto& m : uvalidation::IsValidPortName(port.Port->strVal)) {
              errs.push_back(field::Invalid(q.Child("port"), port.Port->strVal, m));
            }
          }
        }
      }
    }
    if (rule.From) {
      for (size_t k = 0; k < rule.From->size(); ++k) {
        const auto& peer = (*rule.From)[k];
        Path f = r.Child("from").Index(k);
        // Counts the selectors set on this peer, of which there must be exactly one. Zero adds a
        // Required error and two add a Forbidden error, after whatever the selectors themselves
        // reported.
        int types = 0;
        if (peer.PodSelector) {
          ++types;
          field::Append(errs, ValidateLabelSelector(&*peer.PodSelector, f.Child("podSelector")));
        }
        if (peer.NamespaceSelector) {
          ++types;
          field::Append(errs, ValidateLabelSelector(&*peer.NamespaceSelector, f.Child("namespaceSelector")));
        }
        if (types == 0) errs.push_back(field::Required(f, "must specify a from type"));
        if (types > 1) errs.push_back(field::Forbidden(f, "may not specify more than 1 from type"));
      }
    }
  }
  return errs;
}

ErrorList ValidateNetworkPolicy(const NetworkPolicy& np) {
  ErrorList errs =
      core::ValidateObjectMeta(np.ObjectMeta, true, ValidateNetworkPolicyName, field::NewPath("metadata"));
  field::Append(errs, ValidateNetworkPolicySpec(np.Spec, field::NewPath("spec")));
  return errs;
}

namespace {

// An absent list and an empty one mean the same to a policy, and the stored
// form keeps no difference between them: a client that sends back the
// manifest it created, with `ports: []` where the store kept none, changes
// nothing.
NetworkPolicySpec WithListsPresent(NetworkPolicySpec spec) {
  // The parameter is a copy, so the caller's policy is not changed. The list has to exist before
  // the loop dereferences it.
  if (!spec.Ingress) spec.Ingress.emplace();
  for (auto& rule : *spec.Ingress) {
    if (!rule.Ports) rule.Ports.emplace();
    if (!rule.From) rule.From.emplace();
  }
  return spec;
}

}  // namespace

ErrorList ValidateNetworkPolicyUpdate(NetworkPolicy& np, NetworkPolicy& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(np.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  // Both sides are filled in the same way before the comparison, so absent against empty is no
  // change, while a different order of rules is.
  if (!(WithListsPresent(np.Spec) == WithListsPresent(old.Spec))) {
    errs.push_back(field::Forbidden(field::NewPath("spec"), "updates to networkpolicy spec are forbidden."));
  }
  return errs;
}

}  // namespace unicorv::pkg::apis::networking::validation
