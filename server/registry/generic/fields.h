// Field sets for the selectors of a resource.
#pragma once

#include "machinery/fields/fields.h"

namespace unicorv::server::registry::generic {

// Writes every entry of `fragment` into `source`, replacing equal keys, and
// returns `source`: a registry adds its own fields to the metadata fields.
machinery::fields::Set& MergeFieldsSets(machinery::fields::Set& source, const machinery::fields::Set& fragment);

}  // namespace unicorv::server::registry::generic
