// Field tables of the autoscaling records; v1 and v2alpha1 use them as they
// are (v1 also in its metric annotations), so these tags are wire names.
#include "pkg/apis/autoscaling/types.h"

namespace unicorv::pkg::apis::autoscaling {

// Pairs a member with its JSON name and options. With omitempty a zero number, an empty string or
// list, or an absent optional is left out of the JSON.
#define F UNICORV_FIELD
// Puts the members of TypeMeta directly into the object, so kind and apiVersion stand beside
// metadata instead of under a key of their own.
#define INL UNICORV_INLINE

// The options differ between similar records, so do not copy them across. A replica count of 0 is
// left out of a scale's spec but written in its status. A resource metric's targetAverageValue is
// optional and may be missing, while its currentAverageValue is a plain member and is written. The
// autoscaler status names currentMetrics and conditions without omitempty, so both keys appear
// even when the lists are empty; its observedGeneration and lastScaleTime disappear while unset.
UNICORV_RECORD(CrossVersionObjectReference, F(Kind, "kind"), F(Name, "name"),
    F(APIVersion, "apiVersion,omitempty"))
UNICORV_RECORD(ScaleSpec, F(Replicas, "replicas,omitempty"))
UNICORV_RECORD(ScaleStatus, F(Replicas, "replicas"), F(Selector, "selector,omitempty"))
UNICORV_RECORD(Scale, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(ObjectMetricSource, F(Target, "target"), F(MetricName, "metricName"),
    F(TargetValue, "targetValue"))
UNICORV_RECORD(PodsMetricSource, F(MetricName, "metricName"), F(TargetAverageValue, "targetAverageValue"))
UNICORV_RECORD(ResourceMetricSource, F(Name, "name"),
    F(TargetAverageUtilization, "targetAverageUtilization,omitempty"),
    F(TargetAverageValue, "targetAverageValue,omitempty"))
UNICORV_RECORD(MetricSpec, F(Type, "type"), F(Object, "object,omitempty"), F(Pods, "pods,omitempty"),
    F(Resource, "resource,omitempty"))
UNICORV_RECORD(ObjectMetricStatus, F(Target, "target"), F(MetricName, "metricName"),
    F(CurrentValue, "currentValue"))
UNICORV_RECORD(PodsMetricStatus, F(MetricName, "metricName"), F(CurrentAverageValue, "currentAverageValue"))
UNICORV_RECORD(ResourceMetricStatus, F(Name, "name"),
    F(CurrentAverageUtilization, "currentAverageUtilization,omitempty"),
    F(CurrentAverageValue, "currentAverageValue"))
UNICORV_RECORD(MetricStatus, F(Type, "type"), F(Object, "object,omitempty"), F(Pods, "pods,omitempty"),
    F(Resource, "resource,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscalerCondition, F(Type, "type"), F(Status, "status"),
    F(LastTransitionTime, "lastTransitionTime"), F(Reason, "reason,omitempty"), F(Message, "message,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscalerSpec, F(ScaleTargetRef, "scaleTargetRef"),
    F(MinReplicas, "minReplicas,omitempty"), F(MaxReplicas, "maxReplicas"), F(Metrics, "metrics,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscalerStatus, F(ObservedGeneration, "observedGeneration,omitempty"),
    F(LastScaleTime, "lastScaleTime,omitempty"), F(CurrentReplicas, "currentReplicas"),
    F(DesiredReplicas, "desiredReplicas"), F(CurrentMetrics, "currentMetrics"), F(Conditions, "conditions"))
UNICORV_RECORD(HorizontalPodAutoscaler, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(Spec, "spec,omitempty"), F(Status, "status,omitempty"))
UNICORV_RECORD(HorizontalPodAutoscalerList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::autoscaling

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
