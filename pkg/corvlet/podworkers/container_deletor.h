// The dead-container deletor: when a container dies, its pod's older exited
// instances of it go at once (the newest few kept), without waiting for the
// periodic collection. Requests go to one worker through a queue of 50; a
// full queue drops the request, which the collection makes up for.
#pragma once

#include <deque>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::podworkers {

inline constexpr size_t kContainerDeletorRoom = 50;

// The exited instances to delete: of the container whose id is `filter_id`
// (every container when empty), all but the `keep` newest.
std::vector<container::ContainerStatusPtr> GetContainersToDeleteInPod(const std::string& filter_id,
                                                                      const container::PodStatus& status, int keep);

class PodContainerDeletor {
 public:
  // `runtime` must outlive the deletor; `keep` is at least 1.
  PodContainerDeletor(container::Runtime* runtime, int keep);
  ~PodContainerDeletor();

  void DeleteContainersInPod(const std::string& filter_id, const container::PodStatus& status, bool remove_all);

 private:
  void Work(std::stop_token stop);

  container::Runtime* runtime_;
  const int keep_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<container::ContainerID> queue_ GUARDED_BY(mu_);
  std::jthread worker_;
};

}  // namespace unicorv::pkg::corvlet::podworkers
