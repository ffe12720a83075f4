// Registration of the internal core kinds, and the process-wide group
// registry, registration manager, scheme, codec factory and parameter codec
// of the core API.
//
// The process-wide values are made on first use, in this order: registry,
// manager (from CORV_API_VERSIONS; a malformed value ends the process),
// scheme, codec factory, parameter codec. Nothing is registered into the
// scheme until an install step or add-to-scheme entry runs. Registration runs
// on the initialising thread before the scheme is shared; afterwards every
// value here is only read.
#pragma once

#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::pkg::api {

// The core group has the empty name.
inline constexpr char kGroupName[] = "";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry();
machinery::machinery::registered::APIRegistrationManager& Registry();
machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
const machinery::runtime::ParameterCodec& ParameterCodec();

// The internal package's builder: addKnownTypes, then the copy functions
// (copies are the records' own copy constructors, so that step registers
// nothing).
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

// Registers the 44 internal kinds in the internal version and skips
// TypeMeta in conversions.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);

// The group-qualified kind and resource of the core group.
machinery::runtime::schema::GroupKind Kind(const std::string& kind);
machinery::runtime::schema::GroupResource Resource(const std::string& resource);

}  // namespace unicorv::pkg::api
