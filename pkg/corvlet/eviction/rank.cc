/*
 * Builds the tables eviction works from: per resource, a function that sorts pods so that the
 * first is evicted first, and a list of node-level steps that may free the resource without
 * evicting a pod. Each ranking chains comparators through OrderedSort, QoS class first and then
 * usage, with the usage read through a statistics lookup that may return null. Whether images have
 * their own file system decides which usage counts towards which resource and which reclaim steps
 * apply.
 */
#include "pkg/corvlet/eviction/rank.h"

#include <algorithm>

#include "base/log.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::Format;

// A lower number is evicted earlier. A class that is neither best effort nor burstable falls
// through to 2 and goes last.
int Rank(const std::string& qos) {
  if (qos == api::kQOSBestEffort) return 0;
  if (qos == api::kQOSBurstable) return 1;
  return 2;
}

// The pod's memory request as quota counts it: none once it has finished.
Quantity MemoryRequest(const v1::Pod& pod) {
  if (pod.Status.Phase == api::kPodFailed || pod.Status.Phase == api::kPodSucceeded)
    return Quantity::FromInt(0, Format::kBinarySI);
  auto [requests, limits] = api::helper::PodRequestsAndLimits(pod);
  return api::helper::Memory(requests);
}

int CmpQuantity(const Quantity& a, const Quantity& b) { return a.Cmp(b); }

// A pod without statistics ranks ahead of one with them; two without tie
// (were each ahead of the other, the sort would have no consistent order).
int MissingStatsFirst(const stats::PodStats* s1, const stats::PodStats* s2) {
  // Zero here means both are present or both are missing, so callers must still test one pointer
  // before using the statistics.
  if ((s1 == nullptr) == (s2 == nullptr)) return 0;
  return s1 == nullptr ? -1 : 1;
}

}  // namespace

void SortByEvictionPriority(std::vector<std::string>& resources) {
  // The partition has to be stable, since the order among the other resources is the caller's and
  // must survive.
  std::stable_partition(resources.begin(), resources.end(), [](const std::string& r) { return r == "memory"; });
}

void OrderedSort(std::vector<const v1::Pod*>& pods, const std::vector<CmpFunc>& cmp) {
  // A stable sort keeps the incoming order of pods that tie on every comparator.
  std::stable_sort(pods.begin(), pods.end(), [&](const v1::Pod* a, const v1::Pod* b) {
    for (size_t k = 0; k < cmp.size(); ++k) {
      int r = cmp[k](*a, *b);
      // The last comparator's answer is final even when it is zero: r < 0 is then false for both
      // orders, which the sort reads as a tie.
      if (r != 0 || k + 1 == cmp.size()) return r < 0;
    }
    return false;
  });
}

int QOSComparator(const v1::Pod& a, const v1::Pod& b) {
  int ra = Rank(api::helper::GetPodQOS(a)), rb = Rank(api::helper::GetPodQOS(b));
  if (ra == rb) return 0;
  return ra < rb ? -1 : 1;
}

CmpFunc MemoryCmp(StatsFunc stats) {
  return [stats = std::move(stats)](const v1::Pod& p1, const v1::Pod& p2) {
    const stats::PodStats* s1 = stats(p1);
    const stats::PodStats* s2 = stats(p2);
    // The second condition covers two pods without statistics: r is 0, yet there is nothing to
    // dereference below.
    if (int r = MissingStatsFirst(s1, s2); r != 0 || s1 == nullptr) return r;
    // What counts is usage above the request, so a pod below its request gets a negative figure.
    // Using 600Mi with 500Mi requested gives 100Mi, which ranks behind 300Mi with no request.
    Quantity a1 = PodMemoryUsage(*s1)["memory"];
    a1.Sub(MemoryRequest(p1));
    Quantity a2 = PodMemoryUsage(*s2)["memory"];
    a2.Sub(MemoryRequest(p2));
    // The operands are swapped on purpose: the larger excess must give a negative result to rank
    // ahead. The disk comparator does the same.
    return CmpQuantity(a2, a1);
  };
}

CmpFunc DiskCmp(StatsFunc stats, FsStatsTypes classes, std::string resource) {
  return [stats = std::move(stats), classes = std::move(classes), resource = std::move(resource)](
             const v1::Pod& p1, const v1::Pod& p2) {
    const stats::PodStats* s1 = stats(p1);
    const stats::PodStats* s2 = stats(p2);
    if (int r = MissingStatsFirst(s1, s2); r != 0 || s1 == nullptr) return r;
    return CmpQuantity(PodDiskUsage(*s2, p2, classes)[resource], PodDiskUsage(*s1, p1, classes)[resource]);
  };
}

void RankMemoryPressure(std::vector<const v1::Pod*>& pods, const StatsFunc& stats) {
  OrderedSort(pods, {QOSComparator, MemoryCmp(stats)});
}

RankFunc RankDiskPressureFunc(FsStatsTypes classes, std::string resource) {
  return [classes = std::move(classes), resource = std::move(resource)](std::vector<const v1::Pod*>& pods,
                                                                        const StatsFunc& stats) {
    // The captures are copied into a new comparator on each call, so one ranking function can be
    // used many times.
    OrderedSort(pods, {QOSComparator, DiskCmp(stats, classes, resource)});
  };
}

std::map<std::string, RankFunc> BuildResourceToRankFunc(bool dedicated_image_fs) {
  const FsStatsTypes all = {kFsStatsRoot, kFsStatsLogs, kFsStatsLocalVolumeSource};
  // With a dedicated image file system, container root usage belongs to that one, and logs and
  // local volumes to the node's. When shared, both resources rank by all three classes.
  const FsStatsTypes node = dedicated_image_fs ? FsStatsTypes{kFsStatsLogs, kFsStatsLocalVolumeSource} : all;
  const FsStatsTypes image = dedicated_image_fs ? FsStatsTypes{kFsStatsRoot} : all;
  return {
      {"memory", RankMemoryPressure},
      {kResourceNodeFs, RankDiskPressureFunc(node, kResourceDisk)},
      {kResourceNodeFsInodes, RankDiskPressureFunc(node, kResourceInodes)},
      {kResourceImageFs, RankDiskPressureFunc(image, kResourceDisk)},
      {kResourceImageFsInodes, RankDiskPressureFunc(image, kResourceInodes)},
  };
}

NodeReclaimFunc DeleteTerminatedContainers(ContainerGC* containers) {
  // The plain pointer is captured, not owned, so the collector must outlive the returned function.
  // The same goes for the image collector.
  return [containers] {
    base::LogInfo("eviction manager: attempting to delete unused containers");
    base::Status err = containers->DeleteAllUnusedContainers();
    // The collector returns a status and no byte count, so the amount freed is reported as zero.
    return NodeReclaimResult{Quantity::FromInt(0, Format::kBinarySI), err};
  };
}

NodeReclaimFunc DeleteImages(ImageGC* images, bool report_bytes) {
  return [images, report_bytes] {
    base::LogInfo("eviction manager: attempting to delete unused images");
    auto [freed, err] = images->DeleteUnusedImages();
    // The inode steps pass false, because a byte count would be wrong as a number of inodes. The
    // error travels with the amount, so a partial success is not lost.
    return NodeReclaimResult{Quantity::FromInt(report_bytes ? freed : 0, Format::kBinarySI), err};
  };
}

std::map<std::string, std::vector<NodeReclaimFunc>> BuildResourceToNodeReclaimFuncs(ImageGC* images,
                                                                                    ContainerGC* containers,
                                                                                    bool dedicated_image_fs) {
  std::map<std::string, std::vector<NodeReclaimFunc>> out;
  if (dedicated_image_fs) {
    // The keys are present with empty lists: neither step is tried for the node's file system when
    // images are kept elsewhere.
    out[kResourceNodeFs] = {};
    out[kResourceNodeFsInodes] = {};
  } else {
    out[kResourceNodeFs] = {DeleteTerminatedContainers(containers), DeleteImages(images, true)};
    out[kResourceNodeFsInodes] = {DeleteTerminatedContainers(containers), DeleteImages(images, false)};
  }
  out[kResourceImageFs] = {DeleteTerminatedContainers(containers), DeleteImages(images, true)};
  out[kResourceImageFsInodes] = {DeleteTerminatedContainers(containers), DeleteImages(images, false)};
  return out;
}

}  // namespace unicorv::pkg::corvlet::eviction
