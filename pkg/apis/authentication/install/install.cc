/*
 * Describes the authentication group and hands it, with one scheme function per version, to the
 * announced package for installation. InstallDefault does the same on the process-wide objects,
 * guarded by a once flag.
 */
#include "pkg/apis/authentication/install/install.h"

#include <mutex>

#include "pkg/api/register.h"
#include "pkg/apis/authentication/types.h"
#include "pkg/apis/authentication/v1/register.h"
#include "pkg/apis/authentication/v1beta1/register.h"

namespace unicorv::pkg::apis::authentication::install {

namespace announced = machinery::machinery::announced;

void Install(announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme) {
  announced::GroupMetaFactoryArgs args;
  args.GroupName = kGroupName;
  // Order matters: "v1" comes first and is therefore preferred. Each version named here also has
  // an entry in the map passed to InstallGroup.
  args.VersionPreferenceOrder = {"v1", "v1beta1"};
  args.ImportPrefix = "unicorv/pkg/apis/authentication";
  // Token reviews belong to no namespace.
  args.RootScopedKinds = std::set<std::string>{"TokenReview"};
  args.AddInternalObjectsToScheme = authentication::AddToScheme;
  announced::InstallGroup(std::move(args), {{"v1", v1::AddToScheme}, {"v1beta1", v1beta1::AddToScheme}}, registry,
                          manager, scheme);
}

void InstallDefault() {
  static std::once_flag once;
  std::call_once(once, [] { Install(&api::GroupFactoryRegistry(), &api::Registry(), &api::Scheme()); });
}

}  // namespace unicorv::pkg::apis::authentication::install
