/*
 * Ties the members of the policy records to their JSON keys through the record macros, shortened
 * here to F and INL. A key need not match its member's name: PodDisruptionsAllowed travels as
 * disruptionsAllowed.
 */
#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::apis::policy {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// In these tables a key without omitempty is written even for a zero value, as the status counts
// are.
UNICORV_RECORD(PodDisruptionBudgetSpec, F(MinAvailable, "minAvailable,omitempty"),
    F(Selector, "selector,omitempty"), F(MaxUnavailable, "maxUnavailable,omitempty"))
UNICORV_RECORD(PodDisruptionBudgetStatus, F(ObservedGeneration, "observedGeneration,omitempty"),
    F(DisruptedPods, "disruptedPods"), F(PodDisruptionsAllowed, "disruptionsAllowed"),
    F(CurrentHealthy, "currentHealthy"), F(DesiredHealthy, "desiredHealthy"), F(ExpectedPods, "expectedPods"))
UNICORV_RECORD(PodDisruptionBudget, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(PodDisruptionBudgetList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(Eviction, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(DeleteOptions, "deleteOptions,omitempty"))

}  // namespace unicorv::pkg::apis::policy

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
