// Every API group of the server is known to the process-wide registration
// manager and scheme once the groups are installed, the webhook payload and
// component configuration groups included, so that a version restriction
// naming them is met.
#include "cmd/corv-apiserver/app/install.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

TEST(InstallAllGroups, RegistersTheGroupsNoServerServes) {
  InstallAllGroups();
  struct Case {
    const char* group;
    const char* kind;
  } cases[] = {
      {"imagepolicy.cvz.internal", "ImageReview"},
      {"admission.cvz.internal", "AdmissionReview"},
      {"componentconfig", "CorvletConfiguration"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(pkg::api::Registry().IsRegistered(c.group)) << c.group;
    EXPECT_TRUE(pkg::api::Registry().IsEnabledVersion({c.group, "v1alpha1"})) << c.group;
    EXPECT_TRUE(pkg::api::Scheme().Recognizes({c.group, "v1alpha1", c.kind})) << c.group;
  }
  EXPECT_TRUE(CheckRequestedVersionsInstalled().ok());
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
