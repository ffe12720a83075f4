/*
 * Judges namespaces on create and on the three kinds of update. Each update runs
 * ValidateObjectMetaUpdate first and collects its errors, then overwrites in the new object what
 * that update may not change. The overwriting happens even when there are errors, so the returned
 * list alone tells whether the update was accepted.
 */
#include "pkg/api/validation/namespace.h"

namespace unicorv::pkg::api::validation {

using field::Append;
using field::Invalid;
using field::NewPath;

ErrorList ValidateNamespace(const api::Namespace& ns) {
  // The false marks the kind as cluster-scoped, so a namespace set in the metadata is an error.
  ErrorList errs = ValidateObjectMeta(ns.ObjectMeta, false, ValidateNamespaceName, NewPath("metadata"));
  for (const std::string& f : ns.Spec.Finalizers) Append(errs, validateFinalizerName(f, NewPath("spec", "finalizers")));
  return errs;
}

ErrorList ValidateNamespaceUpdate(api::Namespace& now, api::Namespace& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  now.Spec.Finalizers = before.Spec.Finalizers;
  now.Status = before.Status;
  return errs;
}

ErrorList ValidateNamespaceStatusUpdate(api::Namespace& now, api::Namespace& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  now.Spec = before.Spec;
  const auto& deletion = now.ObjectMeta.DeletionTimestamp;
  Path phase = NewPath("status", "Phase");
  // Tested after the metadata check, which carries over a stored deletion time the request left
  // out; tested earlier, a namespace being deleted could pass as Active. A zero time counts as
  // unset.
  if (!deletion || deletion->IsZero()) {
    if (now.Status.Phase != "Active") {
      errs.push_back(Invalid(phase, now.Status.Phase, "may only be 'Active' if `deletionTimestamp` is empty"));
    }
  } else if (now.Status.Phase != "Terminating") {
    errs.push_back(Invalid(phase, now.Status.Phase, "may only be 'Terminating' if `deletionTimestamp` is not empty"));
  }
  return errs;
}

ErrorList ValidateNamespaceFinalizeUpdate(api::Namespace& now, api::Namespace& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  for (size_t i = 0; i < now.Spec.Finalizers.size(); ++i) {
    // Unlike on create, the path carries the index, as in spec.finalizers[1].
    Append(errs, validateFinalizerName(now.Spec.Finalizers[i], NewPath("spec", "finalizers").Index(static_cast<int64_t>(i))));
  }
  now.Status = before.Status;
  return errs;
}

}  // namespace unicorv::pkg::api::validation
