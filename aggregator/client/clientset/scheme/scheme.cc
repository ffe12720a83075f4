/*
 * Keeps the scheme, the registration manager and the codecs of this client library in one
 * process-wide object. The first call of an accessor builds it, and the accessors return
 * references into that same object. CORV_API_VERSIONS is read during that build, so changing the
 * environment later has no effect.
 */
#include "aggregator/client/clientset/scheme/scheme.h"

#include <cstdlib>
#include <memory>

#include "aggregator/apis/apiregistration/install/install.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/machinery/announced/announced.h"

namespace unicorv::aggregator::client::clientset::scheme {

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
    // The scheme is still empty when its address is taken here; the kinds are added below. The
    // manager, by contrast, must exist before Install receives it.
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
    parameter_codec = runtime::NewParameterCodec(&scheme);
    machinery::apis::meta::v1::AddToGroupVersion(&scheme, runtime::GroupVersion("", "v1"));
    apis::apiregistration::install::Install(&registry, manager.get(), &scheme);
  }
};

// The static is initialised once even if several threads make the first call. The object is never
// deleted, so references to it stay valid while other statics are destroyed at exit.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
const runtime::ParameterCodec& ParameterCodec() { return *G().parameter_codec; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }

}  // namespace unicorv::aggregator::client::clientset::scheme
