// The probe result cache: the latest probe verdict of every container, and
// a queue (room for 20) that announces each change. The node agent keeps
// two: the liveness cache (read by the runtime manager, which restarts a
// container whose verdict is Failure, and by the main loop through the
// queue) and the readiness cache of the probe manager.
//
// Thread safety: any number of threads. The map has a reader-writer lock;
// the queue is written only after that lock is released, so a writer that
// waits for room never holds up Get.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "base/bounded_queue.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/corvlet/container/providers.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::prober::results {

namespace container = ::unicorv::pkg::corvlet::container;

enum class Result : bool { kFailure = false, kSuccess = true };
// "Success" or "Failure".
const char* ResultText(Result r);

struct Update {
  container::ContainerID ContainerID;
  results::Result Result = results::Result::kFailure;
  std::string PodUID;
  bool operator==(const Update&) const = default;
};

// The update in source form, every field named:
// results.Update{ContainerID:container.ContainerID{Type:"docker", ID:"abc"}, Result:false, PodUID:"uid"}.
std::string SourceText(const Update& u);

inline constexpr size_t kUpdateQueueRoom = 20;

class Manager : public container::LivenessResults {
 public:
  // The verdict, or nullopt when the container has none.
  std::optional<Result> GetResult(const container::ContainerID& id) const;
  // Stores the verdict; a change (or a first verdict) is queued, and the
  // caller waits while 20 updates are unread.
  void Set(const container::ContainerID& id, Result result, const std::string& pod_uid);
  // Forgets the verdict; nothing is queued.
  void Remove(const container::ContainerID& id);
  // The next update; nullopt once `stop` is requested first.
  std::optional<Update> NextUpdate(std::stop_token stop = {});
  // The next update if one waits.
  std::optional<Update> TryNextUpdate();
  size_t QueuedUpdates() const;
  // Called after each update is queued (on the setter's thread), so a
  // reader without a thread of its own learns of it; never under the
  // cache's lock.
  void OnUpdate(std::function<void()> queued);

  // LivenessResults.
  std::optional<bool> Get(const container::ContainerID& id) override;

 private:
  mutable base::SharedMutex mu_;
  std::map<container::ContainerID, Result> cache_ GUARDED_BY(mu_);

  base::BoundedQueue<Update> updates_{kUpdateQueueRoom};
  mutable base::Mutex on_update_mu_;
  std::function<void()> on_update_ GUARDED_BY(on_update_mu_);
};

}  // namespace unicorv::pkg::corvlet::prober::results
