// Validation of the autoscaling scale subresource and horizontal pod
// autoscalers. Each returns every field error at once; empty means valid.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/autoscaling/types.h"

namespace unicorv::pkg::apis::autoscaling::validation {

// Metadata (namespaced, name a DNS subdomain) and a non-negative
// spec.replicas.
machinery::util::validation::field::ErrorList ValidateScale(const Scale& scale);

// Metadata, then the spec: a scale target kind and name, minReplicas above
// 0, maxReplicas at least minReplicas (and at least 1), and for each metric
// a known type with exactly the source that type names, a metric name for
// object and pods sources, positive target values, and for a resource
// source exactly one of a positive target value and a positive target
// utilization.
machinery::util::validation::field::ErrorList ValidateHorizontalPodAutoscaler(const HorizontalPodAutoscaler& hpa);
// Metadata update rules, then the spec rules of the new autoscaler.
machinery::util::validation::field::ErrorList ValidateHorizontalPodAutoscalerUpdate(HorizontalPodAutoscaler& hpa,
                                                                                    HorizontalPodAutoscaler& old);
// Metadata update rules; non-negative status.currentReplicas and
// status.desiredReplicas.
machinery::util::validation::field::ErrorList ValidateHorizontalPodAutoscalerStatusUpdate(
    HorizontalPodAutoscaler& hpa, HorizontalPodAutoscaler& old);

}  // namespace unicorv::pkg::apis::autoscaling::validation
