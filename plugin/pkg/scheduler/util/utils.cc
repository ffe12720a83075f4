/*
 * Collects the distinct host ports of a pod list into a map; null pods are skipped, and an empty
 * list gives an empty map.
 */
#include "plugin/pkg/scheduler/util/utils.h"

namespace unicorv::plugin::pkg::scheduler::util {

std::map<int, bool> GetUsedPorts(const std::vector<const ::unicorv::pkg::api::v1::Pod*>& pods) {
  std::map<int, bool> ports;
  for (const auto* pod : pods) {
    if (!pod) continue;
    for (const auto& c : pod->Spec.Containers) {
      for (const auto& p : c.Ports) {
        if (p.HostPort != 0) ports[p.HostPort] = true;
      }
    }
  }
  return ports;
}

}  // namespace unicorv::plugin::pkg::scheduler::util
