/*
 * Stamps daemon pod templates with tolerations, a generation label and a hash label, and reads
 * those labels back to tell up-to-date pods from old ones.
 */
#include "pkg/controller/daemon/util/daemonset_util.h"

#include "pkg/api/helper/helpers.h"
#include "pkg/util/labels/labels.h"

namespace unicorv::pkg::controller::daemon::util {

namespace {

std::string LabelOf(const v1::Pod& pod, const char* key) {
  auto it = pod.ObjectMeta.Labels.find(key);
  return it == pod.ObjectMeta.Labels.end() ? std::string() : it->second;
}

}  // namespace

std::vector<v1::Toleration> DaemonTolerations() {
  std::vector<v1::Toleration> out(2);
  out[0].Key = kNotReadyTaintKey;
  out[1].Key = kUnreachableTaintKey;
  for (auto& t : out) {
    // Exists matches the taint key whatever its value, so no Value is set.
    t.Operator = "Exists";
    t.Effect = api::kTaintEffectNoExecute;
  }
  return out;
}

v1::PodTemplateSpec CreatePodTemplate(const v1::PodTemplateSpec& tmpl, int64_t generation, const std::string& hash) {
  v1::PodTemplateSpec out = tmpl;
  for (const auto& t : DaemonTolerations()) api::helper::AddOrUpdateTolerationInPodSpec(&out.Spec, t);
  out.ObjectMeta.Labels =
      pkg::util::labels::CloneAndAddLabel(tmpl.ObjectMeta.Labels, kTemplateGenerationKey, std::to_string(generation));
  // An empty hash adds no label, and such pods are recognized by their generation alone.
  if (!hash.empty()) out.ObjectMeta.Labels[kRevisionHashKey] = hash;
  return out;
}

// Either label is enough. A pod labelled generation 3 with the right hash is still up to date at
// generation 4. The empty-hash test keeps a pod without the label from matching an empty hash.
bool IsPodUpdated(int64_t generation, const v1::Pod& pod, const std::string& hash) {
  if (LabelOf(pod, kTemplateGenerationKey) == std::to_string(generation)) return true;
  return !hash.empty() && LabelOf(pod, kRevisionHashKey) == hash;
}

std::pair<std::vector<PodRef>, std::vector<PodRef>> SplitByAvailablePods(int32_t min_ready_seconds,
                                                                       const std::vector<PodRef>& pods,
                                                                       const metav1::Time& now) {
  // The first list holds the available pods, the second the rest, both in input order.
  std::pair<std::vector<PodRef>, std::vector<PodRef>> out;
  for (const auto& p : pods) {
    (api::helper::IsPodAvailable(*p, min_ready_seconds, now) ? out.first : out.second).push_back(p);
  }
  return out;
}

}  // namespace unicorv::pkg::controller::daemon::util
