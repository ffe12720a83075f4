/*
 * Describes the API group, its one external version and its cluster-scoped kind in a single
 * argument record, and hands that to the shared group installer together with the registry,
 * manager and scheme.
 */
#include "aggregator/apis/apiregistration/install/install.h"

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/apis/apiregistration/v1beta1/register.h"

namespace unicorv::aggregator::apis::apiregistration::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1beta1"};
  args.ImportPrefix = "cvz.internal/corv-aggregator/pkg/apis/apiregistration";
  args.RootScopedKinds = std::set<std::string>{"APIService"};
  args.AddInternalObjectsToScheme = apiregistration::AddToScheme;
  // The map key has to match the name in VersionPreferenceOrder. The internal types are not in
  // this map; they go in through AddInternalObjectsToScheme.
  announced::InstallGroup(std::move(args), {{"v1beta1", v1beta1::AddToScheme}}, registry, manager, scheme);
}

}  // namespace unicorv::aggregator::apis::apiregistration::install
