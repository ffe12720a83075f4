// The custom resource server's own scheme, registration manager and codecs:
// the definitions group, the metadata kinds of "v1" and the discovery and
// status kinds unversioned. Made once on first use; read-only afterwards.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::extensions_server::apiserver {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
machinery::machinery::registered::APIRegistrationManager& Registry();
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry();
// How definitions are stored: JSON of v1beta1, read into the internal form.
std::shared_ptr<const machinery::runtime::Codec> DefinitionsStorageCodec();

}  // namespace unicorv::extensions_server::apiserver
