/*
 * Describes the audit group in one argument record and hands it to InstallGroup, together with the
 * functions that register the internal version and v1alpha1. The caller's registry, manager and
 * scheme are passed straight through.
 */
#include "server/apis/audit/install/install.h"

#include "server/apis/audit/types.h"
#include "server/apis/audit/v1alpha1/register.h"

namespace unicorv::server::apis::audit::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1alpha1"};
  args.ImportPrefix = "unicorv/server/apis/audit";
  // Names the kinds that live outside any namespace.
  args.RootScopedKinds = std::set<std::string>{"Event", "Policy"};
  args.AddInternalObjectsToScheme = audit::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1alpha1", v1alpha1::AddToScheme}}, registry, manager, scheme);
}

}  // namespace unicorv::server::apis::audit::install
