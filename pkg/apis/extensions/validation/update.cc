// Update and status-update validation of the extensions kinds, and their
// network policies.
#include "pkg/apis/extensions/validation/validation.h"

#include "machinery/api/equality/semantic.h"
#include "pkg/api/validation/validation.h"
#include "pkg/apis/networking/v1/conversion.h"
#include "pkg/apis/networking/validation/validation.h"

namespace unicorv::pkg::apis::extensions::validation {

namespace field = machinery::util::validation::field;
namespace core = ::unicorv::pkg::api::validation;
using field::ErrorList;
using field::Path;

namespace {

// Argument order matters: the new metadata goes first and the stored second. Both are non-const
// because the metadata rules may write to either, so callers must not keep copies taken before
// this call.
ErrorList MetaUpdate(metav1::ObjectMeta& now, metav1::ObjectMeta& before) {
  return core::ValidateObjectMetaUpdate(now, before, field::NewPath("metadata"));
}

// Takes int64_t so that 32-bit counters and 64-bit generations widen into the same check without
// loss. Zero passes.
void NonNegative(ErrorList& errs, int64_t v, const Path& path) {
  field::Append(errs, core::ValidateNonnegativeField(v, path));
}

// Ready and available replicas are subsets of the replicas, available of
// ready.
void ReplicaCounts(ErrorList& errs, int32_t replicas, int32_t ready, int32_t available, const Path& st) {
  // The three tests are independent, so one count can be reported twice. With replicas 3, ready 4
  // and available 5, ready fails once and available fails against both replicas and ready.
  if (ready > replicas) errs.push_back(field::Invalid(st.Child("readyReplicas"), ready, "cannot be greater than status.replicas"));
  if (available > replicas) {
    errs.push_back(field::Invalid(st.Child("availableReplicas"), available, "cannot be greater than status.replicas"));
  }
  // Still needed when both counts fit under replicas: with replicas 3, ready 2 and available 3,
  // this is the one test that fails.
  if (available > ready) {
    errs.push_back(field::Invalid(st.Child("availableReplicas"), available, "cannot be greater than readyReplicas"));
  }
}

}  // namespace

ErrorList ValidateDaemonSetUpdate(DaemonSet& now, DaemonSet& before) {
  ErrorList errs = MetaUpdate(now.ObjectMeta, before.ObjectMeta);
  const Path tg = field::NewPath("spec", "templateGeneration");
  const int64_t gen = now.Spec.TemplateGeneration, old_gen = before.Spec.TemplateGeneration;
  // A lowered generation matches neither branch below, which ask for an equal or a higher one, so
  // it gives this single error whether or not the template changed.
  if (gen < old_gen) errs.push_back(field::Invalid(tg, gen, "must not be decremented"));
  const bool template_changed =
      !machinery::api::equality::DeepEqual(now.Spec.Template, before.Spec.Template);
  // With a stored generation of 2, staying at 2 is right for an unchanged template and an error
  // for a changed one. A changed template may go to 3 or jump to 5, since the size of the step is
  // not checked.
  if (gen == old_gen && template_changed) {
    errs.push_back(field::Invalid(tg, gen, "must be incremented upon template update"));
  } else if (gen > old_gen && !template_changed) {
    errs.push_back(field::Invalid(tg, gen, "must not be incremented without template update"));
  }
  // Calls the spec rules alone, because ValidateDaemonSet would add the create-time metadata rules
  // to the update rules already applied.
  field::Append(errs, DaemonSetSpecErrors(now));
  return errs;
}

// Judges metadata and status; the spec of the new object is not looked at, so a bad spec cannot
// block a status write.
ErrorList ValidateDeploymentStatusUpdate(Deployment& now, Deployment& before) {
  ErrorList errs = MetaUpdate(now.ObjectMeta, before.ObjectMeta);
  const auto& s = now.Status;
  const Path st = field::NewPath("status");
  NonNegative(errs, s.ObservedGeneration, st.Child("observedGeneration"));
  NonNegative(errs, s.Replicas, st.Child("replicas"));
  NonNegative(errs, s.UpdatedReplicas, st.Child("updatedReplicas"));
  NonNegative(errs, s.ReadyReplicas, st.Child("readyReplicas"));
  NonNegative(errs, s.AvailableReplicas, st.Child("availableReplicas"));
  NonNegative(errs, s.UnavailableReplicas, st.Child("unavailableReplicas"));
  // The collision count is optional: an absent one is skipped, and the test must come before the
  // dereference.
  if (s.CollisionCount) NonNegative(errs, *s.CollisionCount, st.Child("collisionCount"));
  ReplicaCounts(errs, s.Replicas, s.ReadyReplicas, s.AvailableReplicas, st);
  return errs;
}

ErrorList ValidateReplicaSetStatusUpdate(ReplicaSet& now, ReplicaSet& before) {
  ErrorList errs = MetaUpdate(now.ObjectMeta, before.ObjectMeta);
  const auto& s = now.Status;
  const Path st = field::NewPath("status");
  NonNegative(errs, s.Replicas, st.Child("replicas"));
  NonNegative(errs, s.FullyLabeledReplicas, st.Child("fullyLabeledReplicas"));
  NonNegative(errs, s.ReadyReplicas, st.Child("readyReplicas"));
  NonNegative(errs, s.AvailableReplicas, st.Child("availableReplicas"));
  NonNegative(errs, s.ObservedGeneration, st.Child("observedGeneration"));
  // Runs after the sign checks and before the ready and available comparisons, which fixes the
  // order of the errors. One replica with two fully labeled ones fails here.
  if (s.FullyLabeledReplicas > s.Replicas) {
    errs.push_back(field::Invalid(st.Child("fullyLabeledReplicas"), s.FullyLabeledReplicas,
                                  "cannot be greater than status.replicas"));
  }
  ReplicaCounts(errs, s.Replicas, s.ReadyReplicas, s.AvailableReplicas, st);
  return errs;
}

// Daemon set counters are checked for sign alone, with no comparison between them, unlike the
// replica counts of the other two kinds.
ErrorList ValidateDaemonSetStatusUpdate(DaemonSet& now, DaemonSet& before) {
  ErrorList errs = MetaUpdate(now.ObjectMeta, before.ObjectMeta);
  const auto& s = now.Status;
  const Path st = field::NewPath("status");
  NonNegative(errs, s.CurrentNumberScheduled, st.Child("currentNumberScheduled"));
  NonNegative(errs, s.NumberMisscheduled, st.Child("numberMisscheduled"));
  NonNegative(errs, s.DesiredNumberScheduled, st.Child("desiredNumberScheduled"));
  NonNegative(errs, s.NumberReady, st.Child("numberReady"));
  NonNegative(errs, s.ObservedGeneration, st.Child("observedGeneration"));
  NonNegative(errs, s.UpdatedNumberScheduled, st.Child("updatedNumberScheduled"));
  NonNegative(errs, s.NumberAvailable, st.Child("numberAvailable"));
  NonNegative(errs, s.NumberUnavailable, st.Child("numberUnavailable"));
  if (s.CollisionCount) NonNegative(errs, *s.CollisionCount, st.Child("collisionCount"));
  return errs;
}

ErrorList ValidateNetworkPolicy(const NetworkPolicy& np) {
  // The same rules as the networking group's records, which hold the same
  // members.
  networking::NetworkPolicy same;
  base::Status st = networking::v1::Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(np, &same, nullptr);
  // A failed conversion leaves nothing reliable to judge, so it ends here with one internal error
  // on spec instead of running the rules on a half-filled record.
  if (!st.ok()) return {field::InternalError(field::NewPath("spec"), st)};
  return networking::validation::ValidateNetworkPolicy(same);
}

ErrorList ValidateNetworkPolicyUpdate(NetworkPolicy& now, NetworkPolicy& before) {
  ErrorList errs = MetaUpdate(now.ObjectMeta, before.ObjectMeta);
  // The new spec is compared, not validated. An update that changes labels alone therefore passes
  // even if the stored spec would fail the create rules.
  if (!(now.Spec == before.Spec)) {
    errs.push_back(field::Forbidden(field::NewPath("spec"), "updates to networkpolicy spec are forbidden."));
  }
  return errs;
}

}  // namespace unicorv::pkg::apis::extensions::validation
