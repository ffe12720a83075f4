/*
 * Runs a table of pods through the plugin, once as a create and once as an update, and compares
 * the full error text. Each case edits a newly built pod, so no case sees the changes of another.
 */
#include "plugin/pkg/admission/securitycontext/scdeny/admission.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/api/types.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::securitycontext::scdeny {
namespace {

namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Operation;

TEST(SecurityContextDeny, Table) {
  struct Case {
    const char* what;
    // Receives a pod that already has one container and one init container, so index 0 is valid in
    // both lists.
    std::function<void(api::Pod&)> set;
    std::string error;
  };
  // The cases with an empty error matter as much as the rest: HostNetwork and Privileged show that
  // merely having a security context is not refused. The pod user case sets 0 to prove that
  // presence counts and not a nonzero value.
  std::vector<Case> cases = {
      {"nothing set", [](api::Pod&) {}, ""},
      {"host network only", [](api::Pod& p) { p.Spec.SecurityContext.emplace().HostNetwork = true; }, ""},
      {"supplemental groups", [](api::Pod& p) { p.Spec.SecurityContext.emplace().SupplementalGroups = {1}; },
       "pod.Spec.SecurityContext.SupplementalGroups is forbidden"},
      {"pod SELinux", [](api::Pod& p) { p.Spec.SecurityContext.emplace().SELinuxOptions.emplace(); },
       "pod.Spec.SecurityContext.SELinuxOptions is forbidden"},
      {"pod user", [](api::Pod& p) { p.Spec.SecurityContext.emplace().RunAsUser = 0; },
       "pod.Spec.SecurityContext.RunAsUser is forbidden"},
      {"fs group", [](api::Pod& p) { p.Spec.SecurityContext.emplace().FSGroup = 2; },
       "pod.Spec.SecurityContext.FSGroup is forbidden"},
      {"container user", [](api::Pod& p) { p.Spec.Containers[0].SecurityContext.emplace().RunAsUser = 1000; },
       "SecurityContext.RunAsUser is forbidden"},
      {"init container SELinux", [](api::Pod& p) { p.Spec.InitContainers[0].SecurityContext.emplace().SELinuxOptions.emplace(); },
       "SecurityContext.SELinuxOptions is forbidden"},
      {"container privileged", [](api::Pod& p) { p.Spec.Containers[0].SecurityContext.emplace().Privileged = true; }, ""},
  };
  SecurityContextDeny plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.Spec.Containers.resize(1);
    pod.Spec.InitContainers.resize(1);
    c.set(pod);
    for (Operation op : {Operation::kCreate, Operation::kUpdate}) {
      auto err = plugin.Admit(sadmission::request::Context(),
                              AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "", op,
                                               machinery::runtime::MakeObject(pod), nullptr, nullptr));
      // An empty expectation means admitted. Otherwise the plugin's text follows the common
      // prefix, as in: pods "web" is forbidden: SecurityContext.RunAsUser is forbidden.
      EXPECT_EQ(err.Text(), c.error.empty() ? "" : R"(pods "web" is forbidden: )" + c.error);
    }
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::securitycontext::scdeny
