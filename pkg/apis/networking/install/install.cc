/*
 * Describes the networking group, with v1 as its one external version, and passes it to the
 * registries and scheme given; InstallDefault does this with the shared ones from pkg/api.
 */
#include "pkg/apis/networking/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/networking/types.h"
#include "pkg/apis/networking/v1/register.h"

namespace unicorv::pkg::apis::networking::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1"};
  args.ImportPrefix = "unicorv/pkg/apis/networking";
  // An empty set means no kind is root scoped, so NetworkPolicy maps to namespace scope.
  args.RootScopedKinds = std::set<std::string>{};
  args.AddInternalObjectsToScheme = networking::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1", v1::AddToScheme}}, registry, manager, scheme);
}

void InstallDefault() {
  static std::once_flag once;
  // The flag keeps repeated or concurrent calls from installing the group twice.
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::networking::install
