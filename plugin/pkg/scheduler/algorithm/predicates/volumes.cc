/*
 * Decides whether a pod's volumes let it run on a node. NoDiskConflict compares disk sources in
 * the pod specs directly, without resolving claims; the count, zone and node predicates follow a
 * claim to its bound volume through the two lookup interfaces, in the pod's own namespace. The
 * New... functions capture those lookups and return a callable that keeps no state between calls.
 * Checks run from cheap to costly, so a pod without volumes fits before any claim is read, and the
 * first conflict or error ends the check.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/volumes.h"

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/features/features.h"
#include "pkg/volume/util/node_affinity.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

namespace api = ::unicorv::pkg::api;
using base::strings::Quote;

// A lister error becomes the result's status. Callers still test a successful result for a null
// pointer before they use it.
base::Result<PersistentVolumeRef> CachedPersistentVolumeInfo::GetPersistentVolumeInfo(const std::string& name) const {
  auto [pv, err] = lister_.Get(name);
  if (err) return err.ToStatus();
  return PersistentVolumeRef(pv);
}

base::Result<PersistentVolumeClaimRef> CachedPersistentVolumeClaimInfo::GetPersistentVolumeClaimInfo(
    const std::string& ns, const std::string& name) const {
  auto [pvc, err] = lister_.PersistentVolumeClaims(ns).Get(name);
  if (err) return err.ToStatus();
  return PersistentVolumeClaimRef(pvc);
}

// The bool says whether the source is of this kind; the ID beside a false is ignored. Both
// functions must give the same ID for the same disk, because the count puts them in one set: a
// VolumeID mounted directly by one pod and through a claim by another is one entry.
const VolumeFilter AWSElasticBlockStoreFilter{
    [](const v1::Volume& v) -> std::pair<std::string, bool> {
      const auto& s = v.VolumeSource.AWSElasticBlockStore;
      return s ? std::pair{s->VolumeID, true} : std::pair{std::string(), false};
    },
    [](const v1::PersistentVolume& pv) -> std::pair<std::string, bool> {
      const auto& s = pv.Spec.PersistentVolumeSource.AWSElasticBlockStore;
      return s ? std::pair{s->VolumeID, true} : std::pair{std::string(), false};
    }};

// The ID is PDName, which is also what IsVolumeConflict compares for this kind.
const VolumeFilter GCEPersistentDiskFilter{
    [](const v1::Volume& v) -> std::pair<std::string, bool> {
      const auto& s = v.VolumeSource.GCEPersistentDisk;
      return s ? std::pair{s->PDName, true} : std::pair{std::string(), false};
    },
    [](const v1::PersistentVolume& pv) -> std::pair<std::string, bool> {
      const auto& s = pv.Spec.PersistentVolumeSource.GCEPersistentDisk;
      return s ? std::pair{s->PDName, true} : std::pair{std::string(), false};
    }};

// Sources with an equal DiskName count as one disk. IsVolumeConflict does not look at this kind,
// so here the filter matters for counting alone.
const VolumeFilter AzureDiskFilter{
    [](const v1::Volume& v) -> std::pair<std::string, bool> {
      const auto& s = v.VolumeSource.AzureDisk;
      return s ? std::pair{s->DiskName, true} : std::pair{std::string(), false};
    },
    [](const v1::PersistentVolume& pv) -> std::pair<std::string, bool> {
      const auto& s = pv.Spec.PersistentVolumeSource.AzureDisk;
      return s ? std::pair{s->DiskName, true} : std::pair{std::string(), false};
    }};

namespace {

// One common entry is enough: {"m1", "m2"} and {"m2"} give true. If either list is empty the
// result is false.
bool HaveSame(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x == y) return true;
    }
  }
  return false;
}

// Compares one wanted volume with each volume of a pod already on the node. Sources conflict only
// within the same kind, and the rule for read-only sharing differs by kind.
bool IsVolumeConflict(const v1::Volume& volume, const v1::Pod& pod) {
  const auto& s = volume.VolumeSource;
  // Other kinds cannot conflict here. That includes claims, which are not resolved, so two pods
  // may use the same claim.
  if (!s.GCEPersistentDisk && !s.AWSElasticBlockStore && !s.RBD && !s.ISCSI) return false;
  for (const auto& existing : pod.Spec.Volumes) {
    const auto& e = existing.VolumeSource;
    // Sharing needs both sides read-only; one read-only and one writable mount of the same disk
    // conflict.
    if (s.GCEPersistentDisk && e.GCEPersistentDisk && s.GCEPersistentDisk->PDName == e.GCEPersistentDisk->PDName &&
        !(s.GCEPersistentDisk->ReadOnly && e.GCEPersistentDisk->ReadOnly)) {
      return true;
    }
    // ReadOnly is not consulted for this kind: the same VolumeID conflicts even when both mounts
    // are read-only.
    if (s.AWSElasticBlockStore && e.AWSElasticBlockStore &&
        s.AWSElasticBlockStore->VolumeID == e.AWSElasticBlockStore->VolumeID) {
      return true;
    }
    // The target portal is not compared, so one IQN reached through two portals is still the same
    // disk.
    if (s.ISCSI && e.ISCSI && s.ISCSI->IQN == e.ISCSI->IQN && !(s.ISCSI->ReadOnly && e.ISCSI->ReadOnly)) return true;
    // An image is the same only if pool and image name agree and the monitor lists overlap; equal
    // names behind disjoint monitors are different disks.
    if (s.RBD && e.RBD && HaveSame(s.RBD->CephMonitors, e.RBD->CephMonitors) && s.RBD->RBDPool == e.RBD->RBDPool &&
        s.RBD->RBDImage == e.RBD->RBDImage && !(s.RBD->ReadOnly && e.RBD->ReadOnly)) {
      return true;
    }
  }
  return false;
}

// Stands for a claim or volume that could not be read: distinct from every
// other disk ID and from every other placeholder.
std::string Placeholder(const char* what) {
  // One counter serves both prefixes for the life of the process, for example "missingPVC0" and
  // then "missingPV1". The atomic increment keeps concurrent callers from getting the same number;
  // relaxed order is enough because no other data depends on it.
  static std::atomic<uint64_t> next{0};
  return fmt::format("{}{}", what, next.fetch_add(1, std::memory_order_relaxed));
}

// Counts distinct disks of the filter's kind. Its members do not change after construction and
// each call builds its own sets, so calls share nothing here but the lookups.
class MaxPDVolumeCountChecker {
 public:
  MaxPDVolumeCountChecker(VolumeFilter filter, int max_volumes, std::shared_ptr<const PersistentVolumeInfo> pv_info,
                          std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info)
      : filter_(std::move(filter)),
        max_volumes_(max_volumes),
        pv_info_(std::move(pv_info)),
        pvc_info_(std::move(pvc_info)) {}

  FitResult Predicate(const v1::Pod& pod, const NodeInfo* node_info) const {
    if (pod.Spec.Volumes.empty()) return FitResult::Fits();
    std::set<std::string> fresh;
    if (auto s = FilterVolumes(pod.Spec.Volumes, pod.ObjectMeta.Namespace, &fresh); !s.ok()) return FitResult::Error(s);
    // A pod that brings no disk of this kind fits even on a node already past the limit, and the
    // claims of the node's pods are not read at all.
    if (fresh.empty()) return FitResult::Fits();
    std::set<std::string> existing;
    // Without node info the node counts as empty, and only the pod's own disks are held against
    // the limit.
    if (node_info) {
      for (const auto& p : node_info->Pods()) {
        // Claims resolve in the namespace of the pod that uses them, not of the pod being placed.
        // An error from a placed pod, such as an unbound claim, ends the check for the new pod
        // too.
        if (auto s = FilterVolumes(p->Spec.Volumes, p->ObjectMeta.Namespace, &existing); !s.ok()) {
          return FitResult::Error(s);
        }
      }
    }
    size_t added = 0;
    // Disks already on the node are not counted twice. With limit 3, existing {a, b} and fresh {a,
    // c}, added is 1 and 2 + 1 = 3 still fits; fresh {c, d} gives 4 and fails.
    for (const auto& id : fresh) added += existing.count(id) ? 0 : 1;
    if (existing.size() + added > static_cast<size_t>(max_volumes_)) return FitResult::Fails(ReasonMaxVolumeCount);
    return FitResult::Fits();
  }

 private:
  // Adds to `ids` without clearing it, which lets Predicate gather all placed pods into one set.
  // After an error the set may be partly filled, and Predicate drops it.
  base::Status FilterVolumes(const std::vector<v1::Volume>& volumes, const std::string& ns,
                             std::set<std::string>* ids) const {
    for (const auto& vol : volumes) {
      if (auto [id, ok] = filter_.FilterVolume(vol); ok) {
        ids->insert(id);
        continue;
      }
      const auto& claim = vol.VolumeSource.PersistentVolumeClaim;
      if (!claim) continue;
      const std::string& name = claim->ClaimName;
      if (name.empty()) return base::InvalidArgument("PersistentVolumeClaim had no name");
      auto pvc = pvc_info_->GetPersistentVolumeClaimInfo(ns, name);
      // A failed lookup is reported and counted as a disk, so an unreadable claim uses up the
      // limit instead of slipping past it. Each use gets a new placeholder: two pods naming the
      // same missing claim count as two.
      if (!pvc.ok()) {
        machinery::util::runtime::HandleError(base::UnknownError(fmt::format(
            "Unable to look up PVC info for {}/{}, assuming PVC matches predicate when counting limits: {}", ns, name,
            pvc.status().message())));
        ids->insert(Placeholder("missingPVC"));
        continue;
      }
      // A lookup that succeeds with a null pointer is an error, unlike a failed lookup, which is
      // only counted.
      if (!*pvc) return base::NotFound(fmt::format("PersistentVolumeClaim not found: {}", Quote(name)));
      const std::string& pv_name = (*pvc)->Spec.VolumeName;
      if (pv_name.empty()) return base::FailedPrecondition(fmt::format("PersistentVolumeClaim is not bound: {}", Quote(name)));
      auto pv = pv_info_->GetPersistentVolumeInfo(pv_name);
      // The kind of an unreadable volume is unknown, so it is counted as if it matched the filter.
      if (!pv.ok()) {
        machinery::util::runtime::HandleError(base::UnknownError(fmt::format(
            "Unable to look up PV info for {}/{}/{}, assuming PV matches predicate when counting limits: {}", ns, name,
            pv_name, pv.status().message())));
        ids->insert(Placeholder("missingPV"));
        continue;
      }
      if (!*pv) return base::NotFound(fmt::format("PersistentVolume not found: {}", Quote(pv_name)));
      // A volume of another kind adds nothing.
      if (auto [id, ok] = filter_.FilterPersistentVolume(**pv); ok) ids->insert(id);
    }
    return {};
  }

  VolumeFilter filter_;
  int max_volumes_;
  std::shared_ptr<const PersistentVolumeInfo> pv_info_;
  std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info_;
};

// The bound volume of a claim volume, with the texts of the zone and node
// predicates.
base::Result<PersistentVolumeRef> BoundVolume(const PersistentVolumeInfo& pv_info,
                                              const PersistentVolumeClaimInfo& pvc_info, const std::string& ns,
                                              const std::string& claim) {
  // Every failed step is returned as an error, where FilterVolumes would count a placeholder. A
  // successful result is never null, so the zone and node predicates dereference it untested.
  if (claim.empty()) return base::InvalidArgument("PersistentVolumeClaim had no name");
  UNICORV_ASSIGN_OR_RETURN(auto pvc, pvc_info.GetPersistentVolumeClaimInfo(ns, claim));
  if (!pvc) return base::NotFound(fmt::format("PersistentVolumeClaim was not found: {}", Quote(claim)));
  const std::string& pv_name = pvc->Spec.VolumeName;
  if (pv_name.empty()) return base::FailedPrecondition(fmt::format("PersistentVolumeClaim is not bound: {}", Quote(claim)));
  UNICORV_ASSIGN_OR_RETURN(auto pv, pv_info.GetPersistentVolumeInfo(pv_name));
  if (!pv) return base::NotFound(fmt::format("PersistentVolume not found: {}", Quote(pv_name)));
  return pv;
}

bool IsZoneLabel(const std::string& k) { return k == api::kLabelZoneFailureDomain || k == api::kLabelZoneRegion; }

}  // namespace

// Tests each of the pod's volumes against each placed pod. The pod's own volumes are not compared
// with one another.
FitResult NoDiskConflict(const v1::Pod& pod, const Metadata*, const NodeInfo* node_info) {
  if (!node_info) return FitResult::Fits();
  for (const auto& v : pod.Spec.Volumes) {
    for (const auto& existing : node_info->Pods()) {
      if (IsVolumeConflict(v, *existing)) return FitResult::Fails(ReasonNoDiskConflict);
    }
  }
  return FitResult::Fits();
}

FitPredicate NewMaxPDVolumeCountPredicate(VolumeFilter filter, int max_volumes,
                                          std::shared_ptr<const PersistentVolumeInfo> pv_info,
                                          std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info) {
  // Copies of the returned predicate share this one checker.
  auto c = std::make_shared<MaxPDVolumeCountChecker>(std::move(filter), max_volumes, std::move(pv_info),
                                                     std::move(pvc_info));
  return [c](const v1::Pod& pod, const Metadata*, const NodeInfo* info) { return c->Predicate(pod, info); };
}

FitPredicate NewVolumeZonePredicate(std::shared_ptr<const PersistentVolumeInfo> pv_info,
                                    std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info) {
  return [pv_info, pvc_info](const v1::Pod& pod, const Metadata*, const NodeInfo* info) -> FitResult {
    // This comes before the node test, so a pod without volumes fits even when the node is
    // unknown.
    if (pod.Spec.Volumes.empty()) return FitResult::Fits();
    if (!info || !info->Node()) return FitResult::Error(NodeNotFoundError());
    const auto& node = *info->Node();
    std::map<std::string, std::string> constraints;
    for (const auto& [k, v] : node.ObjectMeta.Labels) {
      if (IsZoneLabel(k)) constraints[k] = v;
    }
    // A node without zone or region labels accepts any volume, and missing or unbound claims go
    // unnoticed because nothing is looked up.
    if (constraints.empty()) return FitResult::Fits();
    for (const auto& vol : pod.Spec.Volumes) {
      const auto& claim = vol.VolumeSource.PersistentVolumeClaim;
      if (!claim) continue;
      auto pv = BoundVolume(*pv_info, *pvc_info, pod.ObjectMeta.Namespace, claim->ClaimName);
      if (!pv.ok()) return FitResult::Error(pv.status());
      for (const auto& [k, v] : (*pv)->ObjectMeta.Labels) {
        if (!IsZoneLabel(k)) continue;
        auto it = constraints.find(k);
        // A label the node lacks compares as an empty string. A node with only zone "a" rejects a
        // volume labelled zone "a" and region "r1", since "r1" differs from "". A volume without
        // such labels restricts nothing.
        if (v != (it == constraints.end() ? std::string() : it->second)) {
          UNICORV_V(10)("Won't schedule pod {} onto node {} due to volume {} (mismatch on {})",
                        Quote(pod.ObjectMeta.Name), Quote(node.ObjectMeta.Name), Quote((*pv)->ObjectMeta.Name),
                        Quote(k));
          return FitResult::Fails(ReasonNoVolumeZoneConflict);
        }
      }
    }
    return FitResult::Fits();
  };
}

base::Status CheckNodeAffinity(const v1::PersistentVolume& pv, const std::map<std::string, std::string>& node_labels) {
  // The leading :: is needed: inside this namespace a plain pkg would name unicorv::plugin::pkg.
  return ::unicorv::pkg::volume::util::CheckNodeAffinity(pv, node_labels);
}

FitPredicate NewVolumeNodePredicate(std::shared_ptr<const PersistentVolumeInfo> pv_info,
                                    std::shared_ptr<const PersistentVolumeClaimInfo> pvc_info) {
  return [pv_info, pvc_info](const v1::Pod& pod, const Metadata*, const NodeInfo* info) -> FitResult {
    // The gate is read at each call, not when the predicate is made, so switching it affects
    // predicates already in use.
    if (!::unicorv::pkg::features::ProcessFeatureGate().Enabled(::unicorv::pkg::features::kPersistentLocalVolumes)) {
      return FitResult::Fits();
    }
    if (pod.Spec.Volumes.empty()) return FitResult::Fits();
    if (!info || !info->Node()) return FitResult::Error(NodeNotFoundError());
    const auto& node = *info->Node();
    UNICORV_V(2)("Checking for prebound volumes with node affinity");
    for (const auto& vol : pod.Spec.Volumes) {
      const auto& claim = vol.VolumeSource.PersistentVolumeClaim;
      if (!claim) continue;
      auto pv = BoundVolume(*pv_info, *pvc_info, pod.ObjectMeta.Namespace, claim->ClaimName);
      if (!pv.ok()) return FitResult::Error(pv.status());
      // Every claimed volume must accept the node; the first that does not decides the result.
      if (auto s = CheckNodeAffinity(**pv, node.ObjectMeta.Labels); !s.ok()) {
        UNICORV_V(2)("Won't schedule pod {} onto node {} due to volume {} node mismatch: {}", Quote(pod.ObjectMeta.Name),
                     Quote(node.ObjectMeta.Name), Quote((*pv)->ObjectMeta.Name), s.message());
        return FitResult::Fails(ReasonNoVolumeNodeConflict);
      }
      UNICORV_V(4)("VolumeNode predicate allows node {} for pod {} due to volume {}", Quote(node.ObjectMeta.Name),
                   Quote(pod.ObjectMeta.Name), Quote((*pv)->ObjectMeta.Name));
    }
    return FitResult::Fits();
  };
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
