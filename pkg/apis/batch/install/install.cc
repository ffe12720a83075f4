/*
 * Describes the batch group, with its name, version order and registration functions, and passes
 * that to InstallGroup for the given registry, manager and scheme.
 */
#include "pkg/apis/batch/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/batch/register.h"
#include "pkg/apis/batch/types.h"
#include "pkg/apis/batch/v1/register.h"
#include "pkg/apis/batch/v2alpha1/register.h"

namespace unicorv::pkg::apis::batch::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  // Lists v1 ahead of v2alpha1, so v1 is the preferred version.
  args.VersionPreferenceOrder = {"v1", "v2alpha1"};
  args.ImportPrefix = "unicorv/pkg/apis/batch";
  args.AddInternalObjectsToScheme = batch::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1", v1::AddToScheme}, {"v2alpha1", v2alpha1::AddToScheme}}, registry, manager, scheme);
}

// Installs into the process-wide registries. Repeated or concurrent calls run Install once, and a
// concurrent caller waits until it has finished.
void InstallDefault() {
  static std::once_flag once;
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::batch::install
