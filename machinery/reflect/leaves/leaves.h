// The object model's view of the shared value types: resource quantities,
// int-or-string values and label and field selectors, as leaves with their
// own JSON, protobuf and text forms. Include this header wherever a record
// holds one of them.
//
// Quantity: JSON text ("100m"), protobuf message {1: text}, text form for
// query parameters and by-name setting. IntOrString: JSON number or text,
// protobuf {1: type, 2: int, 3: text}. Selectors: their text form in JSON
// and query parameters (internal option records hold them parsed); no
// protobuf form of their own (written as the text in field 1).
#pragma once

#include "machinery/api/resource/quantity.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"
#include "machinery/reflect/leaf.h"
#include "machinery/util/intstr/intstr.h"

namespace unicorv::machinery::api::resource {
UNICORV_DECLARE_LEAF(Quantity);
}
namespace unicorv::machinery::util::intstr {
UNICORV_DECLARE_LEAF(IntOrString);
}
namespace unicorv::machinery::labels {
UNICORV_DECLARE_LEAF(Selector);
}
namespace unicorv::machinery::fields {
UNICORV_DECLARE_LEAF(Selector);
}
