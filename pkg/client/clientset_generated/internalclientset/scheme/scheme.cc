#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

#include <cstdlib>
#include <memory>

#include "machinery/apis/meta/v1/register.h"
#include "pkg/api/install/install.h"
#include "pkg/apis/admissionregistration/install/install.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/authentication/install/install.h"
#include "pkg/apis/authorization/install/install.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/certificates/install/install.h"
#include "pkg/apis/extensions/install/install.h"
#include "pkg/apis/networking/install/install.h"
#include "pkg/apis/policy/install/install.h"
#include "pkg/apis/rbac/install/install.h"
#include "pkg/apis/settings/install/install.h"
#include "pkg/apis/storage/install/install.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme {

namespace runtime = machinery::runtime;

namespace {

struct Globals {
  machinery::machinery::announced::APIGroupFactoryRegistry registry;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager;
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;
  std::unique_ptr<runtime::ParameterCodec> parameter_codec;

  Globals() {
    const char* env = std::getenv("CORV_API_VERSIONS");
    manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie(env ? env : "");
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
    parameter_codec = runtime::NewParameterCodec(&scheme);
    machinery::apis::meta::v1::AddToGroupVersion(&scheme, runtime::GroupVersion("", "v1"));
    auto* r = &registry;
    auto* m = manager.get();
    auto* s = &scheme;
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
  }
};

Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
const runtime::ParameterCodec& ParameterCodec() { return *G().parameter_codec; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry() { return G().registry; }

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
