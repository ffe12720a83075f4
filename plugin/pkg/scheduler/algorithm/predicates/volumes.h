// Fit predicates over a pod's volumes: conflicting disk mounts, the limit of
// attached cloud disks of one kind, zone and region agreement of bound
// volumes, and node affinity of bound local volumes; and the volume and
// claim lookups they read through.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/listers/core/v1/listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

using PersistentVolumeRef = std::shared_ptr<const v1::PersistentVolume>;
using PersistentVolumeClaimRef = std::shared_ptr<const v1::PersistentVolumeClaim>;

class PersistentVolumeInfo {
 public:
  virtual ~PersistentVolumeInfo() = default;
  virtual base::Result<PersistentVolumeRef> GetPersistentVolumeInfo(const std::string& name) const = 0;
};

class PersistentVolumeClaimInfo {
 public:
  virtual ~PersistentVolumeClaimInfo() = default;
  virtual base::Result<PersistentVolumeClaimRef> GetPersistentVolumeClaimInfo(const std::string& ns,
                                                                              const std::string& name) const = 0;
};

// Over the informers' listers; their errors pass unchanged.
class CachedPersistentVolumeInfo : public PersistentVolumeInfo {
 public:
  explicit CachedPersistentVolumeInfo(client::listers::core::v1::PersistentVolumeLister l) : lister_(std::move(l)) {}
  base::Result<PersistentVolumeRef> GetPersistentVolumeInfo(const std::string& name) const override;

 private:
  client::listers::core::v1::PersistentVolumeLister lister_;
};

class CachedPersistentVolumeClaimInfo : public PersistentVolumeClaimInfo {
 public:
  explicit CachedPersistentVolumeClaimInfo(client::listers::core::v1::PersistentVolumeClaimLister l)
      : lister_(std::move(l)) {}
  base::Result<PersistentVolumeClaimRef> GetPersistentVolumeClaimInfo(const std::string& ns,
                                                                      const std::string& name) const override;

 private:
  client::listers::core::v1::PersistentVolumeClaimLister lister_;
};

// Picks the disks of one kind: their IDs, from a pod volume or a volume.
struct VolumeFilter {
  std::function<std::pair<std::string, bool>(const v1::Volume&)> FilterVolume;
  std::function<std::pair<std::string, bool>(const v1::PersistentVolume&)> FilterPersistentVolume;
};

extern const VolumeFilter AWSElasticBlockStoreFilter;
extern const VolumeFilter GCEPersistentDiskFilter;
extern const VolumeFilter AzureDiskFilter;

FitResult NoDiskConflict(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);

// Fits while the node's distinct disks of the filter's kind, with the pod's
// new ones, stay within `max_volumes`. A claim or volume that cannot be read
// counts as one distinct disk of its own.
FitPredicate NewMaxPDVolumeCountPredicate(VolumeFilter filter, int max_volumes,
                                          std::shared_ptr<const PersistentVolumeInfo> pv_info,
                                          std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info);

FitPredicate NewVolumeZonePredicate(std::shared_ptr<const PersistentVolumeInfo> pv_info,
                                    std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info);

// Only with the "PersistentLocalVolumes" gate on; otherwise every pod fits.
FitPredicate NewVolumeNodePredicate(std::shared_ptr<const PersistentVolumeInfo> pv_info,
                                    std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info);

// The volume's node affinity (annotation "volume.alpha.corvane.internal/
// node-affinity") against node labels: every required term must match.
base::Status CheckNodeAffinity(const v1::PersistentVolume& pv, const std::map<std::string, std::string>& node_labels);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
