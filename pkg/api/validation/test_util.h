// Shared by the tests of this folder: errors as the texts clients see, and
// small valid objects that a case then breaks in one place.
#pragma once

#include <string>
#include <vector>

#include "machinery/util/validation/field/field.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::api::validation::testing {

// "path: Type text: value: detail" per error, in order.
inline std::vector<std::string> Texts(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

inline Container ValidContainer(std::string name = "app") {
  Container c;
  c.Name = std::move(name);
  c.Image = "busybox";
  c.TerminationMessagePolicy = "File";
  c.ImagePullPolicy = "IfNotPresent";
  return c;
}

inline PodSpec ValidPodSpec() {
  PodSpec s;
  s.Containers.push_back(ValidContainer());
  s.RestartPolicy = "Always";
  s.DNSPolicy = "ClusterFirst";
  return s;
}

inline Pod ValidPod() {
  Pod p;
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.Namespace = "default";
  p.Spec = ValidPodSpec();
  return p;
}

}  // namespace unicorv::pkg::api::validation::testing
