/*
 * Builds one set of scheme, codecs and registries for the whole process and hands out references
 * into it. Every accessor goes through G(), so whichever is called first builds them all.
 */
#include "aggregator/scheme/scheme.h"

#include <memory>

#include "aggregator/apis/apiregistration/install/install.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::aggregator::scheme {

namespace runtime = machinery::runtime;

namespace {

// The codecs are given the address of `scheme`, so a Globals has to stay where it was made; G()
// keeps it on the heap for that.
struct Globals {
  machinery::machinery::announced::APIGroupFactoryRegistry registry;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager =
      machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;
  std::unique_ptr<runtime::ParameterCodec> parameter_codec;

  Globals() {
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
    parameter_codec = runtime::NewParameterCodec(&scheme);
    apis::apiregistration::install::Install(&registry, manager.get(), &scheme);
    machinery::apis::meta::v1::AddToGroupVersion(&scheme, runtime::GroupVersion("", "v1"));
  }
};

// The static's initialisation is thread-safe, so concurrent first callers share one Globals. It is
// never deleted, which keeps the returned references valid while other statics are destroyed.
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

}  // namespace unicorv::aggregator::scheme
