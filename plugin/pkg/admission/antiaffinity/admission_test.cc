/*
 * Runs one table of pods through LimitHardAntiAffinity and compares the full error text, where an
 * empty string means the pod was admitted. Each case lists topology keys for required and
 * preferred terms, from which the loop builds the pod.
 */
#include "plugin/pkg/admission/antiaffinity/admission.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::antiaffinity {
namespace {

namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Operation;

TEST(LimitHardAntiAffinity, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> required, preferred;
    std::string error;
  };
  // The zone key appears once as preferred and once as required, which shows that only required
  // terms are judged. In the required case the hostname term comes first and passes, so the loop
  // has to go on to the second term to find the zone.
  std::vector<Case> cases = {
      {"no affinity", {}, {}, ""},
      {"hosts only", {"corvane.internal/hostname"}, {}, ""},
      {"a zone preferred", {}, {"failure-domain.beta.corvane.internal/zone"}, ""},
      {"a zone required", {"corvane.internal/hostname", "failure-domain.beta.corvane.internal/zone"}, {},
       R"(pods "web" is forbidden: affinity.PodAntiAffinity.RequiredDuringScheduling has TopologyKey failure-domain.beta.corvane.internal/zone but only key corvane.internal/hostname is allowed)"},
      {"an empty key required", {""}, {},
       R"(pods "web" is forbidden: affinity.PodAntiAffinity.RequiredDuringScheduling has TopologyKey  but only key corvane.internal/hostname is allowed)"},
  };
  LimitHardAntiAffinity plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    // With no keys at all Affinity stays unset, so the first case takes the plugin's early return
    // rather than looping over an empty list.
    if (!c.required.empty() || !c.preferred.empty()) {
      auto& anti = pod.Spec.Affinity.emplace().PodAntiAffinity.emplace();
      for (const auto& k : c.required) anti.RequiredDuringSchedulingIgnoredDuringExecution.push_back({.TopologyKey = k});
      for (const auto& k : c.preferred) {
        anti.PreferredDuringSchedulingIgnoredDuringExecution.push_back({.Weight = 1, .PodAffinityTerm = {.TopologyKey = k}});
      }
    }
    auto err = plugin.Admit(sadmission::request::Context(),
                            AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                             Operation::kCreate, machinery::runtime::MakeObject(pod), nullptr, nullptr));
    EXPECT_EQ(err.Text(), c.error);
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::antiaffinity
