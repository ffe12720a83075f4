// Resource metrics of nodes, pods and containers, as metrics services report
// them. The internal and v1alpha1 forms are the same records. Nothing
// installs this group into the API server; clients register it into their
// own schemes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "machinery/api/resource/quantity.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/leaves/leaves.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::metrics::pkg::apis::metrics {

namespace metav1 = machinery::apis::meta::v1;
using ResourceName = std::string;
using ResourceList = std::map<ResourceName, machinery::api::resource::Quantity>;

inline constexpr char kGroupName[] = "metrics";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct NodeMetrics {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  metav1::Time Timestamp;
  metav1::Duration Window;
  ResourceList Usage;
  bool operator==(const NodeMetrics&) const = default;
};
UNICORV_DECLARE_RECORD(NodeMetrics);

struct ContainerMetrics {
  std::string Name;
  ResourceList Usage;
  bool operator==(const ContainerMetrics&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerMetrics);

struct PodMetrics {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  metav1::Time Timestamp;
  metav1::Duration Window;
  std::vector<ContainerMetrics> Containers;
  bool operator==(const PodMetrics&) const = default;
};
UNICORV_DECLARE_RECORD(PodMetrics);

struct NodeMetricsList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<NodeMetrics> Items;
  bool operator==(const NodeMetricsList&) const = default;
};
UNICORV_DECLARE_RECORD(NodeMetricsList);

struct PodMetricsList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PodMetrics> Items;
  bool operator==(const PodMetricsList&) const = default;
};
UNICORV_DECLARE_RECORD(PodMetricsList);

// The four kinds, in the internal version only.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::metrics::pkg::apis::metrics
