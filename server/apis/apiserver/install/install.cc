/*
 * Describes the admission configuration group in one argument record and hands it to InstallGroup,
 * together with the functions that register its internal form and v1alpha1. The caller's registry,
 * manager and scheme are passed straight through.
 */
#include "server/apis/apiserver/install/install.h"

#include "server/apis/apiserver/types.h"
#include "server/apis/apiserver/v1alpha1/types.h"

namespace unicorv::server::apis::apiserver::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1alpha1"};
  args.ImportPrefix = "unicorv/server/apis/apiserver";
  args.AddInternalObjectsToScheme = apiserver::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1alpha1", v1alpha1::AddToScheme}}, registry, manager, scheme);
}

}  // namespace unicorv::server::apis::apiserver::install
