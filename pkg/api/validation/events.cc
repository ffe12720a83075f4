/*
 * Checks an event's metadata and whether its namespace fits the object it is about. ValidateEvent
 * compares the two namespaces directly, then asks isNamespacedKind, which resolves the kind
 * through the core registry, whether the object should have one at all. If the kind cannot be
 * resolved, only the scope rules are dropped.
 */
#include "pkg/api/validation/events.h"

#include "pkg/api/register.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Invalid;
using field::NewPath;
using field::Required;

// Splits the group version at its slash: "apps/v1" gives group "apps" and version "v1", while "v1"
// gives the empty core group. An empty string leaves both empty, and the mapper is then asked
// without a version.
KindScope isNamespacedKind(std::string_view kind, std::string_view group_version) {
  size_t slash = group_version.find('/');
  std::string group(slash == std::string_view::npos ? std::string_view() : group_version.substr(0, slash));
  auto gm = Registry().Group(group);
  if (!gm.ok()) return {false, gm.status().message()};
  std::string version(group_version.substr(group_version.rfind('/') == std::string_view::npos
                                               ? 0
                                               : group_version.rfind('/') + 1));
  if (!gm->RESTMapper) return {false, "group " + group + " has no mapper"};
  std::vector<std::string> versions;
  if (!version.empty()) versions.push_back(version);
  auto mapping = gm->RESTMapper->RESTMappingFor(machinery::runtime::schema::GroupKind{group, std::string(kind)}, versions);
  if (!mapping.ok()) return {false, mapping.error.Text()};
  // A mapping that carries no scope counts as not namespaced.
  return {mapping.value.Scope && mapping.value.Scope->Name() == "namespace", ""};
}

ErrorList ValidateEvent(const Event& event) {
  // Event names become storage keys: they follow the name rules of other kinds.
  ErrorList errs = ValidateObjectMeta(event.ObjectMeta, true, NameIsDNSSubdomain, NewPath("metadata"));
  const ObjectReference& obj = event.InvolvedObject;
  const std::string& ns = event.ObjectMeta.Namespace;
  Path p = NewPath("involvedObject", "namespace");
  if (!obj.Namespace.empty() && obj.Namespace != ns) {
    errs.push_back(Invalid(p, obj.Namespace, "does not match event.namespace"));
  } else if (obj.Namespace.empty() && !ns.empty() && ns != "default") {
    // An event about an object without a namespace may itself have no namespace or sit in
    // "default", as events about nodes do.
    errs.push_back(Invalid(p, obj.Namespace, "does not match event.namespace"));
  }
  KindScope scope = isNamespacedKind(obj.Kind, obj.APIVersion);
  // A failed lookup is not reported as an error, so events about unregistered kinds are still
  // accepted if their namespaces agree.
  if (scope.error.empty()) {
    if (scope.namespaced && obj.Namespace.empty()) {
      errs.push_back(Required(p, "required for kind " + obj.Kind));
    } else if (!scope.namespaced && !obj.Namespace.empty()) {
      errs.push_back(Invalid(p, obj.Namespace, "not allowed for kind " + obj.Kind));
    }
  }
  for (const std::string& m : uv::IsDNS1123Subdomain(ns)) errs.push_back(Invalid(NewPath("namespace"), ns, m));
  return errs;
}

ErrorList ValidateEventUpdate(Event& now, Event& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  // Runs after the metadata step, so the create rules see the metadata as that step left it.
  Append(errs, ValidateEvent(now));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
