// Helpers over the core records: resource lists, access modes, pod status
// and conditions, quality-of-service classes, taints and tolerations, node
// selectors, the scheduling annotations, services and endpoints.
//
// Records shared by the internal and the v1 form take either; helpers over
// pods are templates so that they take both pod forms.
//
// Thread safety: pure functions; those that change a record change only the
// one they are given.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/labels/labels.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::api::helper {

using machinery::api::resource::Format;

// --- Names --------------------------------------------------------------------

// "" when the text has no "/", else the text before the first "/".
std::string GetGroup(std::string_view api_version);
// The text after the "/" when there is exactly one, else the last part.
std::string GetVersion(std::string_view api_version);

// --- Resource lists --------------------------------------------------------------

// A copy of the entry, or zero in the name's default format when absent.
Quantity Cpu(const ResourceList& l);
Quantity Memory(const ResourceList& l);
Quantity Pods(const ResourceList& l);
Quantity NvidiaGPU(const ResourceList& l);
Quantity StorageOverlay(const ResourceList& l);
bool IsOpaqueIntResourceName(std::string_view name);

// The limit range item types that need no domain prefix: Pod, Container
// and PersistentVolumeClaim.
const std::set<std::string>& LimitTypeNames();

// "RWO,ROX,RWX" in this order, those present; other modes are left out.
std::string GetAccessModesAsString(const std::vector<std::string>& modes);
std::vector<std::string> GetAccessModesFromString(std::string_view text);

// The annotations marking fields a conversion could not carry.
std::map<std::string, std::string> NonConvertibleFields(const std::map<std::string, std::string>& annotations);

// --- Pod status ----------------------------------------------------------------------

// Index of the first condition of the type and a pointer into the list, or
// -1 and nullptr. A null status gives -1.
std::pair<int, PodCondition*> GetPodCondition(PodStatus* status, std::string_view type);
std::pair<int, const PodCondition*> GetPodCondition(const PodStatus* status, std::string_view type);
bool IsPodReadyConditionTrue(const PodStatus& status);
// Stamps the condition with `now` (kept from the stored one when the status
// did not change), replaces or appends it, and tells whether anything
// changed.
bool UpdatePodCondition(PodStatus* status, PodCondition condition, const metav1::Time& now);
// The first status with the name, as a copy.
std::pair<ContainerStatus, bool> GetContainerStatus(const std::vector<ContainerStatus>& statuses,
                                                    std::string_view name);

template <typename PodT>
bool IsPodReady(const PodT& pod) {
  return IsPodReadyConditionTrue(pod.Status);
}

// Ready, and ready for longer than `min_ready_seconds` before `now`.
template <typename PodT>
bool IsPodAvailable(const PodT& pod, int32_t min_ready_seconds, const metav1::Time& now) {
  if (!IsPodReady(pod)) return false;
  if (min_ready_seconds == 0) return true;
  auto [i, c] = GetPodCondition(&pod.Status, kPodReady);
  if (c == nullptr || c->LastTransitionTime.IsZero()) return false;
  metav1::Time ready_until =
      metav1::Time::Unix(c->LastTransitionTime.UnixSeconds() + min_ready_seconds, c->LastTransitionTime.Nanos());
  return ready_until.Before(now);
}

std::string QOSOfContainers(const std::vector<Container>& containers);
// "BestEffort", "Burstable" or "Guaranteed" from cpu and memory requests and
// limits of the regular containers (zero values ignored).
template <typename PodT>
std::string GetPodQOS(const PodT& pod) {
  return QOSOfContainers(pod.Spec.Containers);
}

// Sums of the regular containers, each raised to any larger init container.
std::pair<ResourceList, ResourceList> RequestsAndLimitsOf(const std::vector<Container>& containers,
                                                          const std::vector<Container>& init);
template <typename PodT>
std::pair<ResourceList, ResourceList> PodRequestsAndLimits(const PodT& pod) {
  return RequestsAndLimitsOf(pod.Spec.Containers, pod.Spec.InitContainers);
}
// 1 for "pods", millicores for "cpu", whole units rounded up otherwise.
int64_t ResourceRequestOf(const std::vector<Container>& containers, const std::vector<Container>& init,
                          std::string_view resource);
template <typename PodT>
int64_t GetResourceRequest(const PodT& pod, std::string_view resource) {
  return ResourceRequestOf(pod.Spec.Containers, pod.Spec.InitContainers, resource);
}

// --- Downward API resource values ---------------------------------------------------

// "limits.cpu"/"requests.cpu" in divisor millicores, "limits.memory"/
// "requests.memory" in divisor units, rounded up, as a decimal integer.
base::Result<std::string> ExtractContainerResourceValue(const ResourceFieldSelector& fs, const Container& c);
base::Result<std::string> ExtractResourceValueIn(const ResourceFieldSelector& fs, const std::vector<Container>& cs,
                                                 std::string_view container_name,
                                                 const ResourceList* allocatable);
// The value for the regular container of that name ("container %s not found").
template <typename PodT>
base::Result<std::string> ExtractResourceValueByContainerName(const ResourceFieldSelector& fs, const PodT& pod,
                                                              std::string_view container_name) {
  return ExtractResourceValueIn(fs, pod.Spec.Containers, container_name, nullptr);
}
// The same on a copy of the container whose absent or zero cpu and memory
// limits are filled from the node's allocatable resources.
template <typename PodT>
base::Result<std::string> ExtractResourceValueByContainerNameAndNodeAllocatable(const ResourceFieldSelector& fs,
                                                                                const PodT& pod,
                                                                                std::string_view container_name,
                                                                                const ResourceList& allocatable) {
  return ExtractResourceValueIn(fs, pod.Spec.Containers, container_name, &allocatable);
}
// Fills absent or zero cpu and memory limits from `allocatable`.
void MergeContainerResourceLimits(Container* c, const ResourceList& allocatable);

// --- Taints and tolerations --------------------------------------------------------

bool TolerationsTolerateTaint(const std::vector<Toleration>& tolerations, const Taint& taint);
using TaintFilter = std::function<bool(const Taint&)>;
bool TolerationsTolerateTaintsWithFilter(const std::vector<Toleration>& tolerations,
                                         const std::vector<Taint>& taints, const TaintFilter& filter);
bool TaintExists(const std::vector<Taint>& taints, const Taint& taint);
// True and the first tolerating toleration of each taint, or false and none.
std::pair<bool, std::vector<Toleration>> GetMatchingTolerations(const std::vector<Taint>& taints,
                                                               const std::vector<Toleration>& tolerations);
// A copy of the node with the taint put in place of the one with the same
// key and effect (or appended); false when an equal taint was there.
std::pair<Node, bool> AddOrUpdateTaint(const Node& node, const Taint& taint);
// A copy without every taint of the same key and effect.
std::pair<Node, bool> RemoveTaint(const Node& node, const Taint& taint);

// Replaces a toleration of the same key, effect, operator and value (when it
// differs) or appends; true when the list changed.
bool AddOrUpdateTolerationInList(std::vector<Toleration>* list, const Toleration& t);
template <typename PodSpecT>
bool AddOrUpdateTolerationInPodSpec(PodSpecT* spec, const Toleration& t) {
  return AddOrUpdateTolerationInList(&spec->Tolerations, t);
}
template <typename PodT>
bool AddOrUpdateTolerationInPod(PodT* pod, const Toleration& t) {
  return AddOrUpdateTolerationInList(&pod->Spec.Tolerations, t);
}

// An empty list matches nothing.
base::Result<machinery::labels::Selector> NodeSelectorRequirementsAsSelector(
    const std::vector<NodeSelectorRequirement>& reqs);

// --- Annotations --------------------------------------------------------------------

using Annotations = std::map<std::string, std::string>;
base::Result<std::vector<Toleration>> GetTolerationsFromPodAnnotations(const Annotations& a);
base::Result<std::optional<Affinity>> GetAffinityFromPodAnnotations(const Annotations& a);
base::Result<std::vector<Taint>> GetTaintsFromNodeAnnotations(const Annotations& a);
base::Result<AvoidPods> GetAvoidPodsFromNodeAnnotations(const Annotations& a);
base::Result<std::optional<NodeAffinity>> GetStorageNodeAffinityFromAnnotation(const Annotations& a);
// "name=value,name=value"; every entry needs exactly one "=" and a name.
base::Result<std::vector<Sysctl>> SysctlsFromPodAnnotation(std::string_view value);
// (safe, unsafe) from the two sysctl annotations.
base::Result<std::pair<std::vector<Sysctl>, std::vector<Sysctl>>> SysctlsFromPodAnnotations(const Annotations& a);

// --- Services ---------------------------------------------------------------------------

// The client ranges allowed to reach a load-balanced service: the spec's
// list, else the annotation's, else 0.0.0.0/0; each network once, in the
// order first written.
base::Result<std::vector<machinery::util::net::IPNet>> GetLoadBalancerSourceRanges(const Service& s);
bool IsAllowAll(const std::vector<machinery::util::net::IPNet>& nets);
bool RequestsOnlyLocalTraffic(const Service& s);
bool NeedsHealthCheck(const Service& s);
int32_t GetServiceHealthCheckNodePort(const Service& s);
void SetServiceHealthCheckNodePort(Service* s, int32_t port);
// "/healthz" and the port when a health check is needed and the port is set.
std::pair<std::string, int32_t> GetServiceHealthCheckPathPort(const Service& s);

bool LoadBalancerStatusEqual(const LoadBalancerStatus& a, const LoadBalancerStatus& b);
LoadBalancerStatus LoadBalancerStatusDeepCopy(const LoadBalancerStatus& s);

// The port number a service port's target names in the pod.
base::Result<int32_t> FindPortIn(const std::vector<Container>& containers, const std::string& uid,
                                 const ServicePort& port);
template <typename PodT>
base::Result<int32_t> FindPort(const PodT& pod, const ServicePort& port) {
  return FindPortIn(pod.Spec.Containers, pod.ObjectMeta.UID, port);
}

// The canonical form of a list of subsets.
std::vector<EndpointSubset> RepackSubsets(const std::vector<EndpointSubset>& subsets);

// --- Nodes and events ---------------------------------------------------------------------

std::pair<int, const NodeCondition*> GetNodeCondition(const NodeStatus* status, std::string_view type);
// Appends each address whose (type, address) is not in the list yet.
void AddToNodeAddresses(std::vector<NodeAddress>* addresses, const std::vector<NodeAddress>& add);
// Sorts by last timestamp, earlier first.
void SortEventsByLastTimestamp(std::vector<Event>* events);

}  // namespace unicorv::pkg::api::helper
