#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

#include <memory>

#include "machinery/machinery/clientscheme/client_scheme.h"
#include "pkg/api/install/install.h"
#include "pkg/apis/admissionregistration/install/install.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/authentication/install/install.h"
#include "pkg/apis/authorization/install/install.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/certificates/install/install.h"
#include "pkg/apis/componentconfig/install/install.h"
#include "pkg/apis/extensions/install/install.h"
#include "pkg/apis/networking/install/install.h"
#include "pkg/apis/policy/install/install.h"
#include "pkg/apis/rbac/install/install.h"
#include "pkg/apis/settings/install/install.h"
#include "pkg/apis/storage/install/install.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme {

namespace runtime = machinery::runtime;

namespace {

using machinery::machinery::clientscheme::ClientScheme;

ClientScheme& G() {
  static auto* g = new ClientScheme(Install);
  return *g;
}

}  // namespace

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, runtime::Scheme* scheme) {
  ::unicorv::pkg::apis::admissionregistration::install::Install(registry, manager, scheme);
  ::unicorv::pkg::api::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::apps::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::authentication::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::authorization::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::autoscaling::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::batch::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::certificates::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::extensions::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::networking::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::policy::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::rbac::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::settings::install::Install(registry, manager, scheme);
  ::unicorv::pkg::apis::storage::install::Install(registry, manager, scheme);
  ExtraInstall(registry, manager, scheme);
}

void ExtraInstall(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
                  machinery::machinery::registered::APIRegistrationManager* manager, runtime::Scheme* scheme) {
  // Decoded by the set although no group client speaks it.
  ::unicorv::pkg::apis::componentconfig::install::Install(registry, manager, scheme);
}

runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
const runtime::ParameterCodec& ParameterCodec() { return *G().parameter_codec; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry() { return G().registry; }

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
