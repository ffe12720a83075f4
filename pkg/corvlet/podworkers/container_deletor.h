// The dead-container deletor: when a container dies, its pod's older exited
// instances of it go at once (the newest few kept), without waiting for the
// periodic collection. Requests go to one worker (turns on the periodic
// pool, no thread while the queue is empty) through a queue of 50; a full
// queue drops the request, which the collection makes up for.
#pragma once

#include <deque>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/corvlet/container/runtime.h"
#include "base/serial_turns.h"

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
  // Waits for a deletion under way; those still queued are dropped.
  ~PodContainerDeletor();

  void DeleteContainersInPod(const std::string& filter_id, const container::PodStatus& status, bool remove_all);

 private:
  // Deletes what is queued; false once the queue is empty.
  bool Work();

  container::Runtime* runtime_;
  const int keep_;
  base::Mutex mu_;
  std::deque<container::ContainerID> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  base::SerialTurns worker_;  // last: its turns use the above
};

}  // namespace unicorv::pkg::corvlet::podworkers
