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
  static auto* g = new ClientScheme([](auto* r, auto* m, auto* s) {
    ::unicorv::pkg::apis::admissionregistration::install::Install(r, m, s);
    ::unicorv::pkg::api::install::Install(r, m, s);
    ::unicorv::pkg::apis::apps::install::Install(r, m, s);
    ::unicorv::pkg::apis::authentication::install::Install(r, m, s);
    ::unicorv::pkg::apis::authorization::install::Install(r, m, s);
    ::unicorv::pkg::apis::autoscaling::install::Install(r, m, s);
    ::unicorv::pkg::apis::batch::install::Install(r, m, s);
    ::unicorv::pkg::apis::certificates::install::Install(r, m, s);
    ::unicorv::pkg::apis::extensions::install::Install(r, m, s);
    ::unicorv::pkg::apis::networking::install::Install(r, m, s);
    ::unicorv::pkg::apis::policy::install::Install(r, m, s);
    ::unicorv::pkg::apis::rbac::install::Install(r, m, s);
    ::unicorv::pkg::apis::settings::install::Install(r, m, s);
    ::unicorv::pkg::apis::storage::install::Install(r, m, s);
    // Decoded by the set although no group client speaks it.
    ::unicorv::pkg::apis::componentconfig::install::Install(r, m, s);
  });
  return *g;
}

}  // namespace

runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
const runtime::ParameterCodec& ParameterCodec() { return *G().parameter_codec; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry() { return G().registry; }

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
