// Pod volumes as the attach/detach controller sees them: the spec of each
// (a claim resolved to its bound volume), and their entry into and removal
// from the desired state.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/listers/core/v1/listers.h"
#include "pkg/controller/volume/attachdetach/cache/desired_state_of_world.h"

namespace unicorv::pkg::controller::volume::attachdetach::util {

namespace v1 = ::unicorv::pkg::api::v1;

// A claim source becomes a spec of its bound volume (read-only as the claim
// source says); any other volume a spec of itself. Specs are copies.
base::Result<std::shared_ptr<const pkg::volume::Spec>> CreateVolumeSpec(
    const v1::Volume& pod_volume, const std::string& ns, const client::listers::core::v1::PersistentVolumeClaimLister& claims,
    const client::listers::core::v1::PersistentVolumeLister& volumes);

// The volume a claim is bound to and the claim's UID, from the claim cache;
// an error for a claim not there, not bound or naming no volume.
base::Result<std::pair<std::string, std::string>> GetPVCFromCacheExtractPV(
    const std::string& ns, const std::string& claim_name, const client::listers::core::v1::PersistentVolumeClaimLister& claims);
// A spec of a copy of the named volume, from the volume cache, when its
// claim reference carries `expected_claim_uid`; an error otherwise.
base::Result<std::shared_ptr<const pkg::volume::Spec>> GetPVSpecFromCache(
    const std::string& name, bool read_only, const std::string& expected_claim_uid,
    const client::listers::core::v1::PersistentVolumeLister& volumes);

// Failed or Succeeded, or being deleted with no container running.
bool IsPodTerminated(const v1::Pod& pod);
// `default_action`, except for a terminated pod: then whether its node keeps
// terminated pods' volumes.
bool DetermineVolumeAction(const v1::Pod* pod, const cache::DesiredStateOfWorld& dsw, bool default_action);
// Adds (add) or removes the pod's attachable volumes for a managed node.
void ProcessPodVolumes(const std::shared_ptr<const v1::Pod>& pod, bool add, cache::DesiredStateOfWorld& dsw,
                       const pkg::volume::VolumePluginMgr& plugins,
                       const client::listers::core::v1::PersistentVolumeClaimLister& claims,
                       const client::listers::core::v1::PersistentVolumeLister& volumes);
// The UID: a pod re-created under its name is another pod.
std::string UniquePodName(const v1::Pod& pod);

}  // namespace unicorv::pkg::controller::volume::attachdetach::util
