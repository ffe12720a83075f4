// The small functions that shape and judge daemon pods: the template every
// daemon pod is made from, whether a pod is of the current template, and
// the split of pods by availability.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::daemon::util {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using PodRef = std::shared_ptr<const v1::Pod>;

inline constexpr char kTemplateGenerationKey[] = "pod-template-generation";
inline constexpr char kRevisionHashKey[] = "controller-revision-hash";
inline constexpr char kNotReadyTaintKey[] = "node.alpha.corvane.internal/notReady";
inline constexpr char kUnreachableTaintKey[] = "node.alpha.corvane.internal/unreachable";

// The two tolerations every daemon pod carries: it stays on nodes the node
// lifecycle marks not ready or unreachable.
std::vector<v1::Toleration> DaemonTolerations();

// A copy of `tmpl` with the tolerations and the generation (and hash, when
// not empty) labels; `tmpl` is not changed.
v1::PodTemplateSpec CreatePodTemplate(const v1::PodTemplateSpec& tmpl, int64_t generation, const std::string& hash);

// Of the current template: the generation label matches, or the hash does.
bool IsPodUpdated(int64_t generation, const v1::Pod& pod, const std::string& hash);

// Available pods first, the others second, each in input order.
std::pair<std::vector<PodRef>, std::vector<PodRef>> SplitByAvailablePods(int32_t min_ready_seconds,
                                                                       const std::vector<PodRef>& pods,
                                                                       const metav1::Time& now);

}  // namespace unicorv::pkg::controller::daemon::util
