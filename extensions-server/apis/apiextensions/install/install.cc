/*
 * Announces the definition group to the registry, the registration manager and the scheme in one
 * call, giving it the internal types and v1beta1, its only external version.
 */
#include "extensions-server/apis/apiextensions/install/install.h"

#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/apis/apiextensions/v1beta1/register.h"

namespace unicorv::extensions_server::apis::apiextensions::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1beta1"};
  args.ImportPrefix = "cvz.internal/apiextensions-apiserver/pkg/apis/apiextension";
  // The definition is listed as root-scoped, so its REST mapping is cluster-wide; this is apart
  // from Spec.Scope, which is about the resource a definition declares.
  args.RootScopedKinds = std::set<std::string>{"CustomResourceDefinition"};
  args.AddInternalObjectsToScheme = apiextensions::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1beta1", v1beta1::AddToScheme}}, registry, manager, scheme);
}

}  // namespace unicorv::extensions_server::apis::apiextensions::install
