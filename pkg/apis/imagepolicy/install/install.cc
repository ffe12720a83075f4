/*
 * Describes the image policy group, with v1alpha1 as its one external version, and hands it to a
 * factory registry, a registration manager and a scheme; InstallDefault does so with the shared
 * ones from pkg/api.
 */
#include "pkg/apis/imagepolicy/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/imagepolicy/types.h"
#include "pkg/apis/imagepolicy/v1alpha1/register.h"

namespace unicorv::pkg::apis::imagepolicy::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  args.VersionPreferenceOrder = {"v1alpha1"};
  args.ImportPrefix = "unicorv/pkg/apis/imagepolicy";
  // The kind is not namespaced; the namespace in question travels in Spec.Namespace.
  args.RootScopedKinds = std::set<std::string>{"ImageReview"};
  args.AddInternalObjectsToScheme = imagepolicy::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1alpha1", v1alpha1::AddToScheme}}, registry, manager, scheme);
}

void InstallDefault() {
  static std::once_flag once;
  // Concurrent callers wait until the first install finishes; later calls do nothing.
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::imagepolicy::install
