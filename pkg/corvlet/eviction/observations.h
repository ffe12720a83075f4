// One observation per eviction signal from the node's statistics summary,
// the pod statistics lookup of the same pass, and the per-pod usage sums the
// observations and the rankings share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/apis/stats/types.h"
#include "pkg/corvlet/eviction/api.h"

namespace unicorv::pkg::corvlet::eviction {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using ResourceList = std::map<std::string, Quantity>;

struct SignalObservation {
  Quantity capacity;
  Quantity available;  // below zero for an allocatable signal when pods use more
  metav1::Time time;   // zero when computed rather than measured
};
using SignalObservations = std::map<Signal, SignalObservation>;

// Pod statistics by pod, built over one summary.
class StatsFunc {
 public:
  StatsFunc() = default;
  explicit StatsFunc(const std::vector<stats::PodStats>& pods);
  const stats::PodStats* operator()(const v1::Pod& pod) const;

 private:
  std::shared_ptr<const std::unordered_map<std::string, stats::PodStats>> by_uid_;
};

class SummaryProvider {
 public:
  virtual ~SummaryProvider() = default;
  virtual base::Result<stats::Summary> Get() = 0;
};

class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual ResourceList GetCapacity() = 0;
  virtual ResourceList GetNodeAllocatableReservation() = 0;
};

// Classes of a pod's file-system usage.
inline constexpr char kFsStatsRoot[] = "root";
inline constexpr char kFsStatsLogs[] = "logs";
inline constexpr char kFsStatsLocalVolumeSource[] = "localVolumeSource";
using FsStatsTypes = std::vector<std::string>;

inline constexpr char kResourceDisk[] = "disk";
inline constexpr char kResourceInodes[] = "inodes";
inline constexpr char kResourceOverlay[] = "overlay";

struct Observations {
  SignalObservations signals;
  StatsFunc stats;
};
base::Result<Observations> MakeSignalObservations(SummaryProvider& summary, CapacityProvider& capacity,
                                                  const std::vector<const v1::Pod*>& pods,
                                                  bool dedicated_image_fs);

// "memory" (working set) and "disk" (root file systems and logs).
ResourceList PodMemoryUsage(const stats::PodStats& s);
// "disk", "inodes" and "overlay" over the given classes.
ResourceList PodDiskUsage(const stats::PodStats& s, const v1::Pod& pod, const FsStatsTypes& classes);
// Volumes on node-local storage: host paths, disk-backed empty dirs, config
// maps and git repositories.
std::vector<std::string> LocalVolumeNames(const v1::Pod& pod);

}  // namespace unicorv::pkg::corvlet::eviction
