/*
 * Registers the autoscaling group with its internal records and two versions. InstallDefault
 * applies Install to the process-wide registries and scheme; other callers can pass their own.
 */
#include "pkg/apis/autoscaling/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/autoscaling/register.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/autoscaling/v1/register.h"
#include "pkg/apis/autoscaling/v2alpha1/register.h"

namespace unicorv::pkg::apis::autoscaling::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  // The order is the preference: v1 comes before v2alpha1.
  args.VersionPreferenceOrder = {"v1", "v2alpha1"};
  args.ImportPrefix = "unicorv/pkg/apis/autoscaling";
  args.AddInternalObjectsToScheme = autoscaling::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1", v1::AddToScheme}, {"v2alpha1", v2alpha1::AddToScheme}}, registry, manager, scheme);
}

void InstallDefault() {
  static std::once_flag once;
  // Repeated or concurrent calls register the group only once, and later callers wait until the
  // first has finished.
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::autoscaling::install
