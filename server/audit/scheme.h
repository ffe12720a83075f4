// The audit code's own scheme and codecs, apart from the API server's: the
// policy reader decodes with them and the webhook encodes with them. Made,
// with the audit group installed, on first use.
#pragma once

#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::server::audit {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
// The registration manager the audit group is enabled in (no version
// restriction).
machinery::machinery::registered::APIRegistrationManager& Registry();

}  // namespace unicorv::server::audit
