/*
 * Builds the text that names a pod in messages, with the list forms running a single-pod formatter
 * over each element through Join, so one pod reads the same alone or in a list.
 */
#include "pkg/corvlet/util/format/format.h"

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::util::format {

std::string PodDesc(const std::string& name, const std::string& ns, const std::string& uid) {
  return fmt::format("{}_{}({})", name, ns, uid);
}

std::string Pod(const v1::Pod& pod) {
  return PodDesc(pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.UID);
}

std::string PodWithDeletionTimestamp(const v1::Pod& pod) {
  std::string s = Pod(pod);
  if (pod.ObjectMeta.DeletionTimestamp) {
    s += ":DeletionTimestamp=" +
         pod.ObjectMeta.DeletionTimestamp->In(machinery::apis::meta::v1::Zone::kUTC).FormatRFC3339();
  }
  return s;
}

namespace {
// Puts the separator before every element but the first, so two pods give "a, b" and an empty
// vector gives "". Each pointer is dereferenced, so none may be null.
template <typename F>
std::string Join(const std::vector<std::shared_ptr<v1::Pod>>& pods, F f) {
  std::string out;
  for (size_t i = 0; i < pods.size(); ++i) {
    if (i) out += ", ";
    out += f(*pods[i]);
  }
  return out;
}
}  // namespace

std::string Pods(const std::vector<std::shared_ptr<v1::Pod>>& pods) { return Join(pods, Pod); }
std::string PodsWithDeletionTimestamps(const std::vector<std::shared_ptr<v1::Pod>>& pods) {
  return Join(pods, PodWithDeletionTimestamp);
}

}  // namespace unicorv::pkg::corvlet::util::format
