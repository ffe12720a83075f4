/*
 * Overlays one field set on another in place; keys found only in `source` keep their values.
 */
#include "server/registry/generic/fields.h"

namespace unicorv::server::registry::generic {

machinery::fields::Set& MergeFieldsSets(machinery::fields::Set& source, const machinery::fields::Set& fragment) {
  for (const auto& [k, v] : fragment) source[k] = v;
  return source;
}

}  // namespace unicorv::server::registry::generic
