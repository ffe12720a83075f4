// Update, status-update and controller revision validation of the apps kinds.
#include "machinery/api/equality/semantic.h"
#include "pkg/api/validation/validation.h"
#include "pkg/apis/apps/validation/validation.h"

namespace unicorv::pkg::apis::apps::validation {

namespace field = machinery::util::validation::field;
namespace core = ::unicorv::pkg::api::validation;
using field::ErrorList;
using field::Path;

// Collects metadata, spec and count errors together instead of stopping at the first. Going from 3
// to 5 replicas passes, because the copy gets the old count back before the comparison, while a
// changed ServiceName remains in the copy and yields Forbidden on spec.
ErrorList ValidateStatefulSetUpdate(StatefulSet& set, StatefulSet& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(set.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  // Compare what remains once the three changeable members are equal.
  StatefulSetSpec rest = set.Spec;
  rest.Replicas = old.Spec.Replicas;
  rest.Template = old.Spec.Template;
  rest.UpdateStrategy = old.Spec.UpdateStrategy;
  if (!machinery::api::equality::DeepEqual(rest, old.Spec)) {
    errs.push_back(field::Forbidden(field::NewPath("spec"),
                                    "updates to statefulset spec for fields other than 'replicas', 'template', and "
                                    "'updateStrategy' are forbidden."));
  }
  // Needed separately: the comparison above no longer sees the new count, so a change to -1 is
  // caught here.
  field::Append(errs, core::ValidateNonnegativeField(set.Spec.Replicas, field::NewPath("spec", "replicas")));
  return errs;
}

ErrorList ValidateStatefulSetStatusUpdate(StatefulSet& set, StatefulSet& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(set.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  const auto& s = set.Status;
  const Path st = field::NewPath("status");
  // Absent is allowed and differs from 0; the optional is read only once it is known to hold a
  // value.
  if (s.ObservedGeneration) {
    field::Append(errs, core::ValidateNonnegativeField(*s.ObservedGeneration, st.Child("observedGeneration")));
  }
  field::Append(errs, core::ValidateNonnegativeField(s.Replicas, st.Child("replicas")));
  field::Append(errs, core::ValidateNonnegativeField(s.ReadyReplicas, st.Child("readyReplicas")));
  field::Append(errs, core::ValidateNonnegativeField(s.CurrentReplicas, st.Child("currentReplicas")));
  field::Append(errs, core::ValidateNonnegativeField(s.UpdatedReplicas, st.Child("updatedReplicas")));
  return errs;
}

// Checks one revision by itself and is also run on the new object by
// ValidateControllerRevisionUpdate.
ErrorList ValidateControllerRevision(const ControllerRevision& rev) {
  ErrorList errs =
      core::ValidateObjectMeta(rev.ObjectMeta, true, core::NameIsDNSSubdomain, field::NewPath("metadata"));
  // Either a filled Object or raw bytes satisfies the check; data counts as missing only when both
  // are empty.
  if (rev.Data.Object.empty() && rev.Data.Raw.data.empty()) {
    errs.push_back(field::Required(field::NewPath("data"), "data is mandatory"));
  }
  field::Append(errs, core::ValidateNonnegativeField(rev.Revision, field::NewPath("revision")));
  return errs;
}

ErrorList ValidateControllerRevisionUpdate(ControllerRevision& rev, ControllerRevision& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(rev.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  // Checks the new revision in full, so clearing data that was set gives two errors, Required from
  // here and Invalid below.
  field::Append(errs, ValidateControllerRevision(rev));
  // The revision number may change but the data may not; the bad value is reported as an empty
  // string rather than the payload.
  if (!(rev.Data == old.Data)) errs.push_back(field::Invalid(field::NewPath("data"), "", "field is immutable"));
  return errs;
}

}  // namespace unicorv::pkg::apis::apps::validation
