// The internal clientset's private scheme: every API group installed with
// its internal and external forms, so requests are encoded in a group's
// preferred external version and answers decoded straight into internal
// objects. Made once on first use; read-only afterwards.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
const machinery::runtime::ParameterCodec& ParameterCodec();
// From CORV_API_VERSIONS at first use (a malformed value ends the process).
machinery::machinery::registered::APIRegistrationManager& Registry();
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry();

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
