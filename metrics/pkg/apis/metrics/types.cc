/*
 * Ties the resource metrics records to their JSON keys and registers the four top-level kinds
 * under the internal version. ContainerMetrics is bound but not registered, since it has no type
 * metadata and appears only inside PodMetrics.
 */
#include "metrics/pkg/apis/metrics/types.h"

namespace unicorv::metrics::pkg::apis::metrics {

namespace runtime = machinery::runtime;

// The window is a Duration with text such as "1m0s" and has no omitempty, unlike the optional
// seconds of custom metrics.
UNICORV_RECORD(NodeMetrics,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Timestamp, "timestamp"),
    UNICORV_FIELD(Window, "window"),
    UNICORV_FIELD(Usage, "usage"))
UNICORV_RECORD(ContainerMetrics,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Usage, "usage"))
UNICORV_RECORD(PodMetrics,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Timestamp, "timestamp"),
    UNICORV_FIELD(Window, "window"),
    UNICORV_FIELD(Containers, "containers"))
UNICORV_RECORD(NodeMetricsList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))
UNICORV_RECORD(PodMetricsList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // The registration test expects exactly these four, so a kind added here changes its count.
  scheme->AddKnownTypes<NodeMetrics, NodeMetricsList, PodMetrics, PodMetricsList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::metrics::pkg::apis::metrics
