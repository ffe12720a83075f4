#include "machinery/machinery/clientscheme/client_scheme.h"

#include <cstdlib>

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::machinery::machinery::clientscheme {

ClientScheme::ClientScheme(const Install& install) {
  const char* env = std::getenv("CORV_API_VERSIONS");
  manager = registered::APIRegistrationManager::NewOrDie(env ? env : "");
  codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
  parameter_codec = runtime::NewParameterCodec(&scheme);
  apis::meta::v1::AddToGroupVersion(&scheme, runtime::GroupVersion("", "v1"));
  install(&registry, manager.get(), &scheme);
}

}  // namespace unicorv::machinery::machinery::clientscheme
