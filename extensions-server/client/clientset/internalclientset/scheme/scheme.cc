/*
 * Exposes the parts of one ClientScheme, which is built with the definitions group's Install step
 * on the first call to any accessor. Every accessor goes through G(), so the scheme, codecs and
 * manager they return belong together.
 */
#include "extensions-server/client/clientset/internalclientset/scheme/scheme.h"

#include <memory>

#include "extensions-server/apis/apiextensions/install/install.h"
#include "machinery/machinery/clientscheme/client_scheme.h"

namespace unicorv::extensions_server::client::clientset::internalclientset::scheme {

namespace runtime = machinery::runtime;

namespace {

using machinery::machinery::clientscheme::ClientScheme;

// The object is never deleted, so clients may keep bare pointers to its codecs and parameter
// codec.
ClientScheme& G() {
  static auto* g = new ClientScheme([](auto* r, auto* m, auto* s) {
    apis::apiextensions::install::Install(r, m, s);
  });
  return *g;
}

}  // namespace

runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
const runtime::ParameterCodec& ParameterCodec() { return *G().parameter_codec; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }

}  // namespace unicorv::extensions_server::client::clientset::internalclientset::scheme
