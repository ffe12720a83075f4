// The definitions clientset's private scheme: the group installed with its
// internal and v1beta1 forms, so requests go as v1beta1 and answers decode
// into internal objects. Made once on first use; read-only afterwards.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::extensions_server::client::clientset::internalclientset::scheme {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
const machinery::runtime::ParameterCodec& ParameterCodec();
// From CORV_API_VERSIONS at first use (a malformed value ends the process).
machinery::machinery::registered::APIRegistrationManager& Registry();

}  // namespace unicorv::extensions_server::client::clientset::internalclientset::scheme
