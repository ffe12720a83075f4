/*
 * Drives both variants of DenyExec against an in-memory pod getter holding four pods: a plain one,
 * one with a privileged init container, and one each with host PID and host IPC. Each table row
 * gives the error text expected from the two variants, empty for admitted. The remaining checks
 * cover a failed lookup, the handled operations and a plugin without a getter.
 */
#include "plugin/pkg/admission/exec/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::exec {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

// Looks pods up by name alone and ignores the namespace. An unknown name gives a not-found error,
// which lets the test see how Admit converts it.
struct FakePods : listers::PodGetter {
  listers::Got<api::Pod> Get(const sadmission::request::Context&, const std::string& ns,
                             const std::string& name) override {
    auto it = pods.find(name);
    if (it == pods.end()) return {{}, apierrors::ToError(apierrors::NewNotFound({"", "pods"}, name))};
    return {it->second, {}};
  }
  std::map<std::string, api::Pod> pods;
};

TEST(DenyExec, Table) {
  auto pods = std::make_shared<FakePods>();
  api::Pod plain;
  plain.ObjectMeta.Name = "plain";
  plain.Spec.Containers.resize(1);
  api::Pod privileged = plain;
  privileged.ObjectMeta.Name = "privileged";
  privileged.Spec.InitContainers.resize(1);
  // The privilege sits on the init container while the ordinary one has no security context, so a
  // refusal proves that init containers are examined too.
  privileged.Spec.InitContainers[0].SecurityContext.emplace().Privileged = true;
  api::Pod hostpid = plain;
  hostpid.ObjectMeta.Name = "hostpid";
  hostpid.Spec.SecurityContext.emplace().HostPID = true;
  api::Pod hostipc = plain;
  hostipc.ObjectMeta.Name = "hostipc";
  hostipc.Spec.SecurityContext.emplace().HostIPC = true;
  // Keyed by the same name that connect puts into the request, which is how a table row reaches
  // its pod.
  for (const auto& p : {plain, privileged, hostpid, hostipc}) pods->pods[p.ObjectMeta.Name] = p;

  DenyExec escalating(true, true, true), on_privileged(false, false, true);
  escalating.SetPodGetter(pods);
  on_privileged.SetPodGetter(pods);
  auto connect = [](const std::string& name, const std::string& sub) {
    // The request's object carries only a name and none of the risky settings, so a refusal can
    // only come from the pod fetched through the getter.
    api::Pod named;
    named.ObjectMeta.Name = name;
    return AttributesRecord({"", "v1", "Pod"}, "team", name, {"", "v1", "pods"}, sub, Operation::kConnect,
                            machinery::runtime::MakeObject(named), nullptr, nullptr);
  };
  struct Case {
    std::string pod, sub;
    std::string escalating, privileged;  // the two plugins' errors
  };
  // The portforward row uses the privileged pod, so it passes because of its subresource and not
  // its contents. The two host rows differ between the columns, since the second variant has those
  // checks switched off.
  std::vector<Case> cases = {
      {"plain", "exec", "", ""},
      {"privileged", "exec", R"(pods "privileged" is forbidden: cannot exec into or attach to a privileged container)",
       R"(pods "privileged" is forbidden: cannot exec into or attach to a privileged container)"},
      {"privileged", "attach", R"(pods "privileged" is forbidden: cannot exec into or attach to a privileged container)",
       R"(pods "privileged" is forbidden: cannot exec into or attach to a privileged container)"},
      {"privileged", "portforward", "", ""},
      {"hostpid", "exec", R"(pods "hostpid" is forbidden: cannot exec into or attach to a container using host pid)", ""},
      {"hostipc", "attach", R"(pods "hostipc" is forbidden: cannot exec into or attach to a container using host ipc)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pod + "/" + c.sub);
    EXPECT_EQ(escalating.Admit(sadmission::request::Context(), connect(c.pod, c.sub)).Text(), c.escalating);
    EXPECT_EQ(on_privileged.Admit(sadmission::request::Context(), connect(c.pod, c.sub)).Text(), c.privileged);
  }
  // The fake returns not found for this name, yet the caller must receive an internal error.
  EXPECT_TRUE(apierrors::IsInternalError(escalating.Admit(sadmission::request::Context(), connect("gone", "exec"))));
  EXPECT_TRUE(escalating.Handles(Operation::kConnect));
  EXPECT_FALSE(escalating.Handles(Operation::kCreate));
  // A fresh plugin is needed here, as the two above already have their getter.
  EXPECT_EQ(DenyExec(true, true, true).Validate().Text(), "missing pod getter");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::exec
