// The aggregator's own scheme, apart from the core server's: the
// apiregistration group (internal and v1beta1) and the common metadata
// kinds of "v1", so discovery documents it writes carry apiVersion "v1".
// Its registration manager has no version restriction: CORV_API_VERSIONS
// does not apply here. Made once on first use; read-only afterwards. The
// aggregator's server uses it; its client library has a scheme of its own.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::aggregator::scheme {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
const machinery::runtime::ParameterCodec& ParameterCodec();
machinery::machinery::registered::APIRegistrationManager& Registry();
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry();

}  // namespace unicorv::aggregator::scheme
