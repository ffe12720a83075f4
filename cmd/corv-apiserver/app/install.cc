/*
 * Runs the default installers of the API groups, the core one first, once per process however many
 * callers there are. The version check runs the same step itself before it asks the registration
 * manager, so it does not depend on an earlier call. Both functions work on process-wide state and
 * hand no registry to their caller.
 */
#include "cmd/corv-apiserver/app/install.h"

#include <mutex>

#include "machinery/machinery/registered/registered.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/admission/install/install.h"
#include "pkg/apis/admissionregistration/install/install.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/authentication/install/install.h"
#include "pkg/apis/authorization/install/install.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/certificates/install/install.h"
#include "pkg/apis/componentconfig/install/install.h"
#include "pkg/apis/extensions/install/install.h"
#include "pkg/apis/imagepolicy/install/install.h"
#include "pkg/apis/networking/install/install.h"
#include "pkg/apis/policy/install/install.h"
#include "pkg/apis/rbac/install/install.h"
#include "pkg/apis/settings/install/install.h"
#include "pkg/apis/storage/install/install.h"

namespace unicorv::cmd::corv_apiserver::app {

void InstallAllGroups() {
  static std::once_flag once;
  // Callers that arrive while the first one is still installing wait here until it has finished,
  // so no caller returns with only some of the groups registered. A new group needs its header
  // above and its line in this lambda; nothing finds it by itself.
  std::call_once(once, [] {
    pkg::api::install::InstallDefault();
    // The webhook payload groups and the component configuration group are
    // not served, but they are known to the registration manager and the
    // scheme like every other group.
    pkg::apis::admission::install::InstallDefault();
    pkg::apis::admissionregistration::install::InstallDefault();
    pkg::apis::apps::install::InstallDefault();
    pkg::apis::authentication::install::InstallDefault();
    pkg::apis::authorization::install::InstallDefault();
    pkg::apis::autoscaling::install::InstallDefault();
    pkg::apis::batch::install::InstallDefault();
    pkg::apis::certificates::install::InstallDefault();
    pkg::apis::componentconfig::install::InstallDefault();
    pkg::apis::extensions::install::InstallDefault();
    pkg::apis::imagepolicy::install::InstallDefault();
    pkg::apis::networking::install::InstallDefault();
    pkg::apis::policy::install::InstallDefault();
    pkg::apis::rbac::install::InstallDefault();
    pkg::apis::settings::install::InstallDefault();
    pkg::apis::storage::install::InstallDefault();
  });
}

base::Status CheckRequestedVersionsInstalled() {
  InstallAllGroups();
  // The groups have to be in the registry by now: asked earlier, it would count versions as
  // missing that are merely not registered yet.
  auto missing = pkg::api::Registry().ValidateEnvRequestedVersions();
  if (missing.empty()) return base::OkStatus();
  return base::InvalidArgument(machinery::machinery::registered::NotInstalledMessage(missing));
}

}  // namespace unicorv::cmd::corv_apiserver::app
