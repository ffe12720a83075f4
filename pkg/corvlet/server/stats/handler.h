// The statistics routes under "/stats/" (root, summary, system container,
// pod container) and the resource analyzer that joins the summary with the
// volume statistics cache.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "pkg/corvlet/server/stats/summary.h"
#include "pkg/corvlet/server/stats/volume_stats.h"
#include "server/server/webservice/container.h"

namespace unicorv::pkg::corvlet::server::stats {

class ResourceAnalyzer : public SummaryProvider {
 public:
  ResourceAnalyzer(StatsProvider* provider, std::chrono::milliseconds volume_period, ImageBytes images);
  base::Result<summary::Summary> Get() override { return summary_->Get(); }
  std::optional<std::vector<summary::VolumeStat>> GetPodVolumeStats(const std::string& uid) const {
    return fs_.GetPodVolumeStats(uid);
  }
  void Start(std::stop_token stop) { fs_.Start(stop); }

 private:
  FsResourceAnalyzer fs_;
  std::unique_ptr<SummaryProvider> summary_;
};

// The body of the statistics requests (every member optional).
struct StatsRequest {
  std::string ContainerName;
  int NumStats = 60;
  std::optional<metav1::Time> Start, End;
  bool Subcontainers = false;
  bool operator==(const StatsRequest&) const = default;
};
UNICORV_DECLARE_RECORD(StatsRequest);

// Defaults for an empty body; any other decoding failure is an error.
base::Result<StatsRequest> ParseStatsRequest(std::string_view body);

::unicorv::server::server::webservice::WebServicePtr CreateHandlers(const std::string& root, StatsProvider* provider,
                                                                   SummaryProvider* summary);

}  // namespace unicorv::pkg::corvlet::server::stats
