// Defaulting of the core v1 records: the per-record rules and the walkers
// that the scheme runs on every object its converting decoders read.
//
// A rule fills only what the sender left unset and never replaces a set
// value; the exceptions are the rounding of resource quantities and the
// attach/exec options, whose stdout and stderr are always turned on. No rule
// fails. Resource lists here are plain maps, so an absent list and an empty
// one are the same value.
//
// Thread safety: the functions keep no state and change only the object they
// are given.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/runtime/scheme.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {

inline constexpr int64_t kDefaultTerminationGracePeriodSeconds = 30;

// Rules called by name (also from the group kinds' walkers).
void SetDefaults_ResourceList(ResourceList* list);
void SetDefaults_Volume(Volume* v);
void SetDefaults_Container(Container* c);
void SetDefaults_Service(Service* s);
void SetDefaults_Pod(Pod* p);
void SetDefaults_PodSpec(PodSpec* s);
void SetDefaults_Endpoints(Endpoints* e);
void SetDefaults_NodeStatus(NodeStatus* s);
void SetDefaults_LimitRangeItem(LimitRangeItem* item);
// Host ports of 0 become the container port.
void defaultHostNetworkPorts(std::vector<Container>* containers);

// Splits an image reference into repository, tag and digest. With neither a
// tag nor a digest the tag is "latest". No default registry is added.
struct ImageName {
  std::string Repository;
  std::string Tag;
  std::string Digest;
};
base::Result<ImageName> ParseImageName(std::string_view image);

// True when no member of the volume source is set.
bool AllPtrFieldsNil(const VolumeSource& v);

// The walk over a pod spec (volumes, init containers, containers) that every
// kind holding a pod template applies to it.
void SetDefaults_PodSpecWalk(PodSpec* spec);

// Object walkers.
void SetObjectDefaults_ConfigMap(ConfigMap* in);
void SetObjectDefaults_ConfigMapList(ConfigMapList* in);
void SetObjectDefaults_Endpoints(Endpoints* in);
void SetObjectDefaults_EndpointsList(EndpointsList* in);
void SetObjectDefaults_LimitRange(LimitRange* in);
void SetObjectDefaults_LimitRangeList(LimitRangeList* in);
void SetObjectDefaults_Namespace(Namespace* in);
void SetObjectDefaults_NamespaceList(NamespaceList* in);
void SetObjectDefaults_Node(Node* in);
void SetObjectDefaults_NodeList(NodeList* in);
void SetObjectDefaults_PersistentVolume(PersistentVolume* in);
void SetObjectDefaults_PersistentVolumeClaim(PersistentVolumeClaim* in);
void SetObjectDefaults_PersistentVolumeClaimList(PersistentVolumeClaimList* in);
void SetObjectDefaults_PersistentVolumeList(PersistentVolumeList* in);
void SetObjectDefaults_Pod(Pod* in);
void SetObjectDefaults_PodAttachOptions(PodAttachOptions* in);
void SetObjectDefaults_PodExecOptions(PodExecOptions* in);
void SetObjectDefaults_PodList(PodList* in);
void SetObjectDefaults_PodTemplate(PodTemplate* in);
void SetObjectDefaults_PodTemplateList(PodTemplateList* in);
void SetObjectDefaults_ReplicationController(ReplicationController* in);
void SetObjectDefaults_ReplicationControllerList(ReplicationControllerList* in);
void SetObjectDefaults_ResourceQuota(ResourceQuota* in);
void SetObjectDefaults_ResourceQuotaList(ResourceQuotaList* in);
void SetObjectDefaults_Secret(Secret* in);
void SetObjectDefaults_SecretList(SecretList* in);
void SetObjectDefaults_Service(Service* in);
void SetObjectDefaults_ServiceList(ServiceList* in);

// Records the 28 walkers in the scheme's defaulting table. Never fails.
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::api::v1
