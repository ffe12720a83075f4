// Which pods the main loop still hands to their workers: a pod that has
// finished (phase Succeeded or Failed), or that is being deleted with none
// of its containers running, is terminated and gets no more syncs.
#pragma once

#include <optional>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

// `cached` is the status manager's copy of the pod's status; without one
// the pod's own status is read.
bool PodIsTerminated(const v1::Pod& pod, const std::optional<v1::PodStatus>& cached);

}  // namespace unicorv::pkg::corvlet
