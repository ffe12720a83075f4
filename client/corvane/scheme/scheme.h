// The client library's own registry of API kinds: every versioned kind of
// the 20 group versions the typed clients speak, apart from the API
// server's scheme. Typed clients encode bodies, decode answers and turn
// option records into query parameters through these three values.
//
// Made on first use, in this order: scheme, codec factory, parameter codec,
// then the registrations; read-only afterwards, from any thread.
#pragma once

#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::corvane::scheme {

machinery::runtime::Scheme& ClientScheme();
const machinery::runtime::serializer::CodecFactory& ClientCodecs();
const machinery::runtime::ParameterCodec& ClientParameterCodec();

// Registers the 20 group versions into `scheme`, in their fixed order; a
// version that fails to register ends the process.
void AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::client::corvane::scheme
