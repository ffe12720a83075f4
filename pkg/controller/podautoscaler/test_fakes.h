// Fakes of the calculator's inputs for the autoscaler's tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/controller/podautoscaler/replica_calculator.h"

namespace unicorv::pkg::controller::podautoscaler::testing {

using machinery::api::resource::MustParse;

// Hands the calculator fixed answers: each query ignores its arguments and returns the public
// fields as they are at that moment. Raw and resource queries share `pods`, so one fake cannot
// give them different values. When `err` is set, the values still travel beside it.
class FakeMetrics final : public metrics::MetricsClient {
 public:
  metrics::PodMetricsInfo pods;
  int64_t object_value = 0;
  Time timestamp;
  Error err;  // every query's answer when set
  std::tuple<int64_t, Time, Error> GetObjectMetric(const std::string&, const std::string&,
                                                   const metrics::ObjectReference&) override {
    return {object_value, timestamp, err};
  }
  std::tuple<metrics::PodMetricsInfo, Time, Error> GetRawMetric(const std::string&, const std::string&,
                                                                const machinery::labels::Selector&) override {
    return {pods, timestamp, err};
  }
  std::tuple<metrics::PodMetricsInfo, Time, Error> GetResourceMetric(const std::string&, const std::string&,
                                                                     const machinery::labels::Selector&) override {
    return {pods, timestamp, err};
  }
};

class FakePods final : public PodLister {
 public:
  std::vector<v1::Pod> pods;
  std::string selector;  // the last list's, as text
  std::pair<std::vector<v1::Pod>, Error> List(const std::string&, const machinery::labels::Selector& sel) override {
    // Recorded because List does no filtering: it returns all of `pods` whatever the selector or
    // namespace, so a test checks the selection through this text.
    selector = sel.String();
    return {pods, {}};
  }
};

struct PodSpec {
  std::string name;
  const char* request = "500m";  // null: no request
  bool ready = true;
  const char* phase = "Running";
};

inline std::vector<v1::Pod> MakePods(const std::vector<PodSpec>& specs) {
  std::vector<v1::Pod> out;
  for (const auto& s : specs) {
    v1::Pod p;
    p.ObjectMeta.Name = s.name;
    p.Status.Phase = s.phase;
    // An unready pod gets no Ready condition at all, not one with status "False".
    if (s.ready) {
      v1::PodCondition c;
      c.Type = "Ready";
      c.Status = "True";
      p.Status.Conditions = {c};
    }
    v1::Container c;
    c.Name = "c";
    // Null leaves the request map empty, which differs from a cpu request of zero. With one
    // container, the default makes the whole pod's request 500m, half a core.
    if (s.request) c.Resources.Requests = {{"cpu", MustParse(s.request)}};
    p.Spec.Containers = {c};
    out.push_back(p);
  }
  return out;
}

}  // namespace unicorv::pkg::controller::podautoscaler::testing
