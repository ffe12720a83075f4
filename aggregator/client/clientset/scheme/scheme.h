// The apiregistration client library's own scheme and registration manager,
// apart from the aggregator server's: the common option kinds of "v1" and
// the group's internal and v1beta1 kinds, with the group registered only in
// the versions CORV_API_VERSIONS allows (empty or unset: every version).
// Made once on first use; read-only afterwards.
#pragma once

#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::aggregator::client::clientset::scheme {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
const machinery::runtime::ParameterCodec& ParameterCodec();
machinery::machinery::registered::APIRegistrationManager& Registry();

}  // namespace unicorv::aggregator::client::clientset::scheme
