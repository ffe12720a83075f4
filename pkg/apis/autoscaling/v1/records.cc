/*
 * Field tables of the v1 autoscaler records. They differ from the internal form in carrying one
 * CPU percentage each in spec and status, where the internal records have lists of metrics and, in
 * the status, conditions.
 */
#include "pkg/apis/autoscaling/v1/types.h"

namespace unicorv::pkg::apis::autoscaling::v1 {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// Without omitempty, maxReplicas is written even when it is 0.
UNICORV_RECORD(HorizontalPodAutoscalerSpec, F(ScaleTargetRef, "scaleTargetRef"),
    F(MinReplicas, "minReplicas,omitempty"), F(MaxReplicas, "maxReplicas"),
    F(TargetCPUUtilizationPercentage, "targetCPUUtilizationPercentage,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscalerStatus, F(ObservedGeneration, "observedGeneration,omitempty"),
    F(LastScaleTime, "lastScaleTime,omitempty"), F(CurrentReplicas, "currentReplicas"),
    F(DesiredReplicas, "desiredReplicas"),
    F(CurrentCPUUtilizationPercentage, "currentCPUUtilizationPercentage,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscaler, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(Spec, "spec,omitempty"), F(Status, "status,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscalerList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::autoscaling::v1

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
