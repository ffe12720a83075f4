// The pod garbage collector: every pass force-deletes (grace period 0) the
// oldest terminated pods beyond a threshold, pods bound to a node that no
// longer exists, and terminating pods never bound to a node.
//
//   auto gc = NewPodGC(client, factory, 12500);
//   gc->Run(stop);  // blocks until stop
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::podgc {

namespace v1 = ::unicorv::pkg::api::v1;
using Error = ::unicorv::machinery::util::errors::Error;

// The collector's API calls.
class API {
 public:
  virtual ~API() = default;
  virtual Error ForceDeletePod(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<std::vector<std::string>, Error> ListNodeNames() = 0;
};
std::shared_ptr<API> NewAPI(std::shared_ptr<client::corvane::Clientset> cs);

// Oldest first; equal times by name.
bool ByCreationTimestamp(const v1::Pod& a, const v1::Pod& b);

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  base::clock::Duration period = std::chrono::seconds(20);
  int delete_workers = 8;               // the terminated-pod step's pool
};

class PodGCController {
 public:
  PodGCController(std::shared_ptr<API> api, client::listers::core::v1::PodLister lister, std::function<bool()> synced,
                  int terminated_pod_threshold, Options options = {});

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(std::stop_token stop);
  // One pass.
  void GC();

 private:
  void GCTerminated(const std::vector<std::shared_ptr<const v1::Pod>>& pods);
  void GCOrphaned(const std::vector<std::shared_ptr<const v1::Pod>>& pods);
  void GCUnscheduledTerminating(const std::vector<std::shared_ptr<const v1::Pod>>& pods);
  Error DeletePod(const std::string& ns, const std::string& name);

  std::shared_ptr<API> api_;
  client::listers::core::v1::PodLister lister_;
  std::function<bool()> synced_;
  const int threshold_;
  const Options options_;
};

std::shared_ptr<PodGCController> NewPodGC(std::shared_ptr<client::corvane::Clientset> client,
                                          client::informers::SharedInformerFactory& factory,
                                          int terminated_pod_threshold, Options options = {});

}  // namespace unicorv::pkg::controller::podgc
