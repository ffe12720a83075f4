/*
 * Gives the internal configuration records their field names and registers the top kind under the
 * group's internal version. AddToScheme runs the registration through one builder shared by the
 * whole process.
 */
#include "server/apis/apiserver/types.h"

namespace unicorv::server::apis::apiserver {

namespace runtime = machinery::runtime;

UNICORV_RECORD(AdmissionPluginConfiguration,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Path, "path"),
    UNICORV_FIELD(Configuration, "configuration"))
UNICORV_RECORD(AdmissionConfiguration,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Plugins, "plugins"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<AdmissionConfiguration>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on the first call and never deleted, so the returned reference stays valid even while
  // statics are destroyed at exit.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::server::apis::apiserver
