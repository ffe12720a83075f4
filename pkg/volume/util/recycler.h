// Recycling a persistent volume by a scrubber pod: the pod's time limit
// from the volume's size, and running the pod to its end.
//
// Thread safety: none keeps state; recyclings of several volumes may run
// at once, each with its own pod and watch.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "machinery/util/errors/errors.h"
#include "machinery/watch/watch.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util {

// The default scrubber: a busybox pod that empties its volume "vol",
// mounted at /scrub, and fails when anything is left.
v1::Pod NewPersistentVolumeRecyclerPodTemplate();

// A scrubber template must declare a volume: its first is the one scrubbed.
base::Status ValidateRecyclerPodTemplate(const v1::Pod& pod);

// Whole GiB of the volume's "storage" capacity times `increment`, at least
// `minimum` (a volume without a capacity counts as 0 GiB).
int64_t CalculateTimeoutForVolume(int64_t minimum, int64_t increment, const v1::PersistentVolume& pv);

// What following a scrubber pod needs of the API.
class RecyclerClient {
 public:
  using Events = machinery::watch::Queue<machinery::watch::Event>;
  virtual ~RecyclerClient() = default;
  // Creates the pod in its own namespace.
  virtual machinery::util::errors::Error CreatePod(const v1::Pod& pod) = 0;
  virtual machinery::util::errors::Error DeletePod(const std::string& name, const std::string& ns) = 0;
  // Records an event on the volume being recycled.
  virtual void Event(const std::string& type, const std::string& message) = 0;
  // The pod's changes and the events about it, interleaved as they come,
  // until `stop` (or both streams end: the queue is then closed).
  virtual base::Result<std::shared_ptr<Events>> WatchPod(const std::string& name, const std::string& ns,
                                                        std::stop_token stop) = 0;
};

// The client over the API server and the volume's recorder.
std::unique_ptr<RecyclerClient> NewRecyclerClient(std::shared_ptr<client::corvane::Clientset> client,
                                                  RecycleEventRecorder recorder);

// Names the pod "recycler-for-<pv name>" (namespace "default" unless the
// pod names one; an existing pod of that name is taken as an earlier try's),
// watches it and its events (each newly added event about it reaches the
// volume's recorder; changed or deleted ones do not), and returns once it
// succeeded or failed (its own active deadline bounds the run); the pod is
// deleted on every way out after its creation.
base::Status RecycleVolumeByWatchingPodUntilCompletion(const std::string& pv_name, v1::Pod pod,
                                                       RecyclerClient& client);
base::Status RecycleVolumeByWatchingPodUntilCompletion(const std::string& pv_name, v1::Pod pod,
                                                       std::shared_ptr<client::corvane::Clientset> client,
                                                       const RecycleEventRecorder& recorder);

}  // namespace unicorv::pkg::volume::util
