/*
 * Installs the component configuration group into the shared registry and scheme, then checks
 * which kinds the scheme knows. Three kinds must exist as v1alpha1 and as internal, and the
 * controller manager's must not be known as internal. A new node agent record is then defaulted,
 * which shows that the defaulting functions were registered too.
 */
#include "pkg/apis/componentconfig/install/install.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/apis/componentconfig/v1alpha1/types.h"

namespace unicorv::pkg::apis::componentconfig::install {
namespace {

namespace runtime = machinery::runtime;

TEST(InstallTest, RegistersTheThreeKindsInBothForms) {
  InstallDefault();
  InstallDefault();  // a second call changes nothing
  EXPECT_TRUE(api::Registry().IsRegistered("componentconfig"));
  auto& scheme = api::Scheme();
  for (const char* kind : {"CorvProxyConfiguration", "CorvSchedulerConfiguration", "CorvletConfiguration"}) {
    EXPECT_TRUE(scheme.Recognizes({"componentconfig", "v1alpha1", kind})) << kind;
    EXPECT_TRUE(scheme.Recognizes({"componentconfig", runtime::kAPIVersionInternal, kind})) << kind;
  }
  EXPECT_FALSE(scheme.Recognizes({"componentconfig", runtime::kAPIVersionInternal, "CorvControllerManagerConfiguration"}));

  // The node agent's starting values: an empty versioned record, defaulted.
  auto obj = scheme.New({"componentconfig", "v1alpha1", "CorvletConfiguration"});
  ASSERT_TRUE(obj.ok());
  // MaxPods gets its 110 from the defaulting function that this call runs.
  scheme.Default(obj->get());
  EXPECT_EQ((*obj)->As<v1alpha1::CorvletConfiguration>()->MaxPods, 110);
}

}  // namespace
}  // namespace unicorv::pkg::apis::componentconfig::install
