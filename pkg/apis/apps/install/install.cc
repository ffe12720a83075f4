/*
 * Describes the apps group, with its internal types and one external version, and passes that to
 * InstallGroup; InstallDefault does so once, for the process-wide objects.
 */
#include "pkg/apis/apps/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/apps/register.h"
#include "pkg/apis/apps/types.h"
#include "pkg/apis/apps/v1beta1/register.h"

namespace unicorv::pkg::apis::apps::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  // The same version string keys the map passed to InstallGroup, so the two change together.
  args.VersionPreferenceOrder = {"v1beta1"};
  args.ImportPrefix = "unicorv/pkg/apis/apps";
  args.AddInternalObjectsToScheme = apps::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1beta1", v1beta1::AddToScheme}}, registry, manager, scheme);
}

void InstallDefault() {
  static std::once_flag once;
  // A concurrent caller waits here until the first Install has returned, so it does not go on with
  // a half-filled scheme.
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::apps::install
