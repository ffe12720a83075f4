/*
 * Describes the core group once, as a set of arguments plus a map from version to scheme function,
 * and passes both to InstallGroup, which fills the registry, manager and scheme. Callers either
 * supply those three objects or use the process-wide ones through a guarded one-time call.
 */
#include "pkg/api/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/api/v1/register.h"

namespace unicorv::pkg::api::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  // Names the same version as the map key passed to InstallGroup below; keep the two in step.
  args.VersionPreferenceOrder = {"v1"};
  args.ImportPrefix = "unicorv/pkg/api";
  // Kinds left out of this set, such as Pod, map to namespace scope.
  args.RootScopedKinds = std::set<std::string>{"Node", "Namespace", "PersistentVolume", "ComponentStatus"};
  args.IgnoredKinds = std::set<std::string>{"ListOptions",        "DeleteOptions",     "Status",
                                            "PodLogOptions",      "PodExecOptions",    "PodAttachOptions",
                                            "PodPortForwardOptions", "PodProxyOptions", "NodeProxyOptions",
                                            "ServiceProxyOptions", "GetOptions",       "ExportOptions"};
  args.AddInternalObjectsToScheme = api::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1", v1::AddToScheme}}, registry, manager, scheme);
}

void InstallDefault() {
  // Concurrent first callers block in call_once until the one running Install has finished, so
  // none returns to a half-filled scheme.
  static std::once_flag once;
  std::call_once(once, [] { Install(&GroupFactoryRegistry(), &Registry(), &Scheme()); });
}

}  // namespace unicorv::pkg::api::install
