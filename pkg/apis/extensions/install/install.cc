/*
 * Describes the extensions group and passes that description to InstallGroup together with the
 * registry, manager and scheme to fill. InstallDefault does so for the process-wide objects of the
 * api package, at most once.
 */
#include "pkg/apis/extensions/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/extensions/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/extensions/v1beta1/register.h"

namespace unicorv::pkg::apis::extensions::install {

namespace announced = machinery::machinery::announced;

// Has no guard of its own: a second call with the same three objects ends the process, as the
// death test expects.
void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1beta1"};
  args.ImportPrefix = "unicorv/pkg/apis/extensions";
  // These kinds live outside namespaces, so the REST mapper reports root scope for them.
  args.RootScopedKinds = std::set<std::string>{"PodSecurityPolicy", "ThirdPartyResource"};
  args.AddInternalObjectsToScheme = extensions::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1beta1", v1beta1::AddToScheme}}, registry, manager, scheme);
}

void InstallDefault() {
  static std::once_flag once;
  // Repeated or concurrent callers all return after the one registration has finished.
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::extensions::install
