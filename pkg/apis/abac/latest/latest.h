// The policy scheme and codecs with every wire version registered.
#pragma once

#include "pkg/apis/abac/types.h"

namespace unicorv::pkg::apis::abac::latest {

// Registers "v0" and "v1beta1" on the policy scheme on first call (aborting
// on a registration fault) and returns it.
machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();

}  // namespace unicorv::pkg::apis::abac::latest
