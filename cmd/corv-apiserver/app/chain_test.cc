// Which listed paths become local APIServices, with which priorities, and
// what the aggregator leaves out of its copy of the generic configuration,
// and when the check "autoregister-completion" passes.
#include "cmd/corv-apiserver/app/chain.h"

#include <gtest/gtest.h>

#include "server/server/routes/swagger.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

TEST(AggregatorGenericConfig, NoSwaggerUIAndNoSwaggerDocument) {
  gs::Config c;
  c.EnableSwaggerUI = true;
  // Both fields start out set, so the expectations below can pass only if the function really
  // clears them.
  c.SwaggerConfig = std::make_shared<gs::routes::SwaggerConfig>(gs::routes::DefaultSwaggerConfig());
  AggregatorGenericConfig(c);
  EXPECT_FALSE(c.EnableSwaggerUI);
  EXPECT_EQ(c.SwaggerConfig, nullptr);
}

TEST(APIServicesToRegister, GroupVersionPathsOfTheTableOnly) {
  // Each rejected path fails for its own reason: "/apis/apps" has no version,
  // "/apis/batch/v1/jobs" is too deep, and example.com/v1 has the right shape but no row in the
  // table.
  auto got = APIServicesToRegister({"/api", "/api/v1", "/apis", "/apis/apps", "/apis/apps/v1beta1",
                                    "/apis/example.com/v1", "/apis/batch/v1/jobs", "/healthz",
                                    "/apis/admissionregistration.cvz.internal/v1alpha1",
                                    "/apis/apiextensions.cvz.internal/v1beta1"});
  struct Want {
    std::string name, group, version;
    int32_t group_priority, version_priority;
  } want[] = {
      {"v1.", "", "v1", 18000, 1},
      {"v1beta1.apps", "apps", "v1beta1", 17800, 1},
      {"v1alpha1.admissionregistration.cvz.internal", "admissionregistration.cvz.internal", "v1alpha1", 16700, 9},
      {"v1beta1.apiextensions.cvz.internal", "apiextensions.cvz.internal", "v1beta1", 16700, 9},
  };
  // Asserted rather than expected, because the loop indexes want by got's size and would read past
  // its end if got were longer.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].ObjectMeta.Name, want[i].name);
    EXPECT_EQ(got[i].Spec.Group, want[i].group);
    EXPECT_EQ(got[i].Spec.Version, want[i].version);
    EXPECT_EQ(got[i].Spec.GroupPriorityMinimum, want[i].group_priority);
    EXPECT_EQ(got[i].Spec.VersionPriority, want[i].version_priority);
    // No service reference is filled in for a group served in process.
    EXPECT_FALSE(got[i].Spec.Service.has_value());
  }
}

// Passes only once every wanted APIService is listed and available; the
// message names the others in wanted order.
TEST(AutoregisterCompletion, NamesEveryWantedOneNotAvailable) {
  auto wanted = APIServicesToRegister({"/api/v1", "/apis/apps/v1beta1", "/apis/batch/v1"});
  // Builds listed objects from name and condition status. An empty status leaves the object
  // without any condition, which differs from a status of "False".
  auto listed = [](std::vector<std::pair<std::string, std::string>> states) {
    std::vector<std::shared_ptr<const apireg::APIService>> out;
    for (auto& [name, available] : states) {
      apireg::APIService s;
      s.ObjectMeta.Name = name;
      if (!available.empty()) s.Status.Conditions.push_back({apireg::kAvailable, available});
      out.push_back(std::make_shared<const apireg::APIService>(std::move(s)));
    }
    return out;
  };
  // The first case also lists "v1batch.", a name nobody wants and without a condition, to show
  // that strangers do not fail the check. The last case has two kinds of not ready, "False" and no
  // condition, and both must be named.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> states;
    std::string error;  // "" for a pass
  } cases[] = {
      {"all available", {{"v1batch.", ""}, {"v1.", "True"}, {"v1beta1.apps", "True"}, {"v1.batch", "True"}}, ""},
      {"none listed", {}, "missing APIService: [v1. v1beta1.apps v1.batch]"},
      {"one not yet available, one without a condition",
       {{"v1.", "True"}, {"v1beta1.apps", "False"}, {"v1.batch", ""}},
       "missing APIService: [v1beta1.apps v1.batch]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = AutoregisterCompletion(wanted, listed(c.states));
    // An empty expected error stands for success, so this one line covers both outcomes before the
    // message is compared.
    EXPECT_EQ(st.ok(), c.error.empty());
    if (!c.error.empty()) EXPECT_EQ(st.message(), c.error);
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
