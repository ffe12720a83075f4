// The statistics summary built on demand from the collector's cgroup
// samples, the node, the file systems, the runtime's image bytes and the
// volume statistics cache: the node with its system containers, and every
// pod with its containers, network and volumes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/corvlet/apis/stats/types.h"
#include "pkg/corvlet/server/stats/provider.h"

namespace unicorv::pkg::corvlet::server::stats {

namespace summary = ::unicorv::pkg::corvlet::stats;

class SummaryProvider {
 public:
  virtual ~SummaryProvider() = default;
  virtual base::Result<summary::Summary> Get() = 0;
};

// The per-pod volume statistics source.
class PodVolumeStatsSource {
 public:
  virtual ~PodVolumeStatsSource() = default;
  virtual std::optional<std::vector<summary::VolumeStat>> GetPodVolumeStats(const std::string& uid) const = 0;
};

// The bytes all images take (the runtime's image statistics).
using ImageBytes = std::function<base::Result<uint64_t>()>;

std::unique_ptr<SummaryProvider> NewSummaryProvider(StatsProvider* provider, const PodVolumeStatsSource* volumes,
                                                    ImageBytes images);

// The summary from what Get collected.
struct SummaryInputs {
  v1::Node Node;
  NodeCgroups Cgroups;
  sc::FsInfo RootFs, ImageFs;
  uint64_t ImageBytes = 0;
  std::map<std::string, sc::ContainerInfoV2> Infos;
};
base::Result<summary::Summary> BuildSummary(const SummaryInputs& in, const PodVolumeStatsSource* volumes);

// One container's statistics from its newest sample.
summary::ContainerStats ContainerInfoV2ToStats(const std::string& name, const sc::ContainerInfoV2& info,
                                               const sc::FsInfo& root_fs, const sc::FsInfo& image_fs);

}  // namespace unicorv::pkg::corvlet::server::stats
