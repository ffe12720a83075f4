/*
 * Fills an admission registry by calling one registration function per plugin package, plus the
 * local wrapper for node restriction. Each call adds its names to the same registry, so no name
 * may be claimed twice.
 */
#include "pkg/corvapiserver/plugins/plugins.h"

#include "pkg/corvapiserver/plugins/noderestriction.h"
#include "plugin/pkg/admission/admit/admission.h"
#include "plugin/pkg/admission/alwayspullimages/admission.h"
#include "plugin/pkg/admission/antiaffinity/admission.h"
#include "plugin/pkg/admission/defaulttolerationseconds/admission.h"
#include "plugin/pkg/admission/deny/admission.h"
#include "plugin/pkg/admission/exec/admission.h"
#include "plugin/pkg/admission/gc/admission.h"
#include "plugin/pkg/admission/imagepolicy/admission.h"
#include "plugin/pkg/admission/initialization/admission.h"
#include "plugin/pkg/admission/initialresources/admission.h"
#include "plugin/pkg/admission/limitranger/admission.h"
#include "plugin/pkg/admission/namespace/autoprovision/admission.h"
#include "plugin/pkg/admission/namespace/exists/admission.h"
#include "plugin/pkg/admission/persistentvolume/label/admission.h"
#include "plugin/pkg/admission/podnodeselector/admission.h"
#include "plugin/pkg/admission/podpreset/admission.h"
#include "plugin/pkg/admission/podtolerationrestriction/admission.h"
#include "plugin/pkg/admission/resourcequota/admission.h"
#include "plugin/pkg/admission/security/podsecuritypolicy/admission.h"
#include "plugin/pkg/admission/securitycontext/scdeny/admission.h"
#include "plugin/pkg/admission/serviceaccount/admission.h"
#include "plugin/pkg/admission/storageclass/setdefault/admission.h"
#include "plugin/pkg/admission/webhook/admission.h"

namespace unicorv::pkg::corvapiserver::plugins {

namespace pa = ::unicorv::plugin::pkg::admission;

// The calls follow the order of the includes above, with node restriction between the namespace
// plugins and the volume label, which makes a forgotten plugin easy to spot. The 24 calls give 25
// names, because the exec package registers two. A plugin added here also needs its name in the
// list the registration test expects.
void RegisterAllAdmissionPlugins(server::admission::Plugins& plugins) {
  pa::admit::Register(plugins);
  pa::alwayspullimages::Register(plugins);
  pa::antiaffinity::Register(plugins);
  pa::defaulttolerationseconds::Register(plugins);
  pa::deny::Register(plugins);
  pa::exec::Register(plugins);  // DenyEscalatingExec and DenyExecOnPrivileged
  // Appears in the registry as OwnerReferencesPermissionEnforcement, not under its package name.
  pa::gc::Register(plugins);
  pa::imagepolicy::Register(plugins);
  pa::initialization::Register(plugins);
  pa::initialresources::Register(plugins);
  pa::limitranger::Register(plugins);
  pa::namespace_::autoprovision::Register(plugins);
  pa::namespace_::exists::Register(plugins);
  // Goes through this directory's wrapper, since that is the type which accepts the pod source and
  // passes it on to the inner plugin as a lookup callback.
  RegisterNodeRestriction(plugins);
  pa::persistentvolume::label::Register(plugins);
  pa::podnodeselector::Register(plugins);
  pa::podpreset::Register(plugins);
  pa::podtolerationrestriction::Register(plugins);
  pa::resourcequota::Register(plugins);
  pa::security::podsecuritypolicy::Register(plugins);
  pa::securitycontext::scdeny::Register(plugins);
  pa::serviceaccount::Register(plugins);
  // Appears in the registry as DefaultStorageClass.
  pa::storageclass::setdefault::Register(plugins);
  pa::webhook::Register(plugins);
}

}  // namespace unicorv::pkg::corvapiserver::plugins
