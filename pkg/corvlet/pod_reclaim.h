// The reclaim stage of the pod runtime: the host summary, the image
// collector and the eviction manager that frees the node under pressure.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/pod_runtime_options.h"
#include "pkg/corvlet/podworkers/pod_workers.h"

namespace unicorv::pkg::corvlet {

class PodReclaim {
 public:
  struct Deps {
    devedaruza::libdocker::Interface* engine = nullptr;  // null: no engine layers measured
    container::Runtime* runtime = nullptr;
    podworkers::PodWorkers* workers = nullptr;  // kills evicted pods
    container::ContainerGC* containers = nullptr;
  };
  static base::Result<std::unique_ptr<PodReclaim>> New(const PodRuntimeOptions& o, const PodRuntimeDeps& d,
                                                       const std::string& images_dir, Deps deps);
  ~PodReclaim();

  // The image manager's detection and list loops and, with the container
  // manager, the eviction loop, until `stop`.
  void Start(std::function<bool(const v1::Pod&)> reclaimed, std::stop_token stop);
  // The image clean-up loop (every ImageGCPeriod), until `stop`.
  void StartImageGC(std::stop_token stop);

  eviction::Manager& Eviction() { return *eviction_; }
  const eviction::KillPodFunc& KillPodNow() const { return kill_now_; }
  std::vector<container::Image> ImageList() { return image_gc_->GetImageList(); }

 private:
  // The runtime's options and deps, which outlive the stage.
  PodReclaim(const PodRuntimeOptions& o, const PodRuntimeDeps& d) : o_(o), d_(d) {}
  base::Status Build(const std::string& images_dir, const Deps& deps);

  const PodRuntimeOptions& o_;
  const PodRuntimeDeps& d_;
  std::unique_ptr<cm::HostSummary> summary_;
  std::unique_ptr<images::ImageGCManager> image_gc_;
  std::unique_ptr<eviction::ImageGC> eviction_images_;
  std::unique_ptr<eviction::ContainerGC> eviction_containers_;
  std::unique_ptr<eviction::Manager> eviction_;
  eviction::KillPodFunc kill_now_;
  std::unique_ptr<machinery::util::wait::Periodic> image_loop_;  // ends first
};

}  // namespace unicorv::pkg::corvlet
