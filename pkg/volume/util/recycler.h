// Recycling a persistent volume by a scrubber pod: the pod's time limit
// from the volume's size, and running the pod to its end.
//
// Thread safety: none keeps state; recyclings of several volumes may run
// at once, each with its own pod.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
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

// Creates the pod as "recycler-for-<pv name>" (namespace "default" unless
// the pod names one; an existing pod of that name is taken as an earlier
// try's), waits until it succeeds or fails, or until its active deadline
// and a minute more have passed, and deletes it in every case.
base::Status RecycleVolumeByWatchingPodUntilCompletion(const std::string& pv_name, v1::Pod pod,
                                                       std::shared_ptr<client::corvane::Clientset> client,
                                                       const RecycleEventRecorder& recorder);

}  // namespace unicorv::pkg::volume::util
