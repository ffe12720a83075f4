// The text of an object's metadata field named by a field path, as the
// downward API and environment variables from pod fields show it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"

namespace unicorv::pkg::fieldpath {

// The double-quoted form of `s`: escapes for quotes, backslashes, control
// and non-printing characters (the byte 127 among them, as \u007f), \x for
// bytes that are not valid UTF-8; other characters as they are.
std::string QuoteValue(std::string_view s);

// One `key="quoted value"` line per entry, without a final new line.
std::string FormatMap(const std::map<std::string, std::string>& m);

// "metadata.annotations", "metadata.labels", "metadata.name" or
// "metadata.namespace" of `meta`; a null `meta` (an object without object
// metadata) gives the empty text.
base::Result<std::string> ExtractFieldPathAsString(const machinery::apis::meta::v1::ObjectMeta* meta,
                                                   std::string_view field_path);

}  // namespace unicorv::pkg::fieldpath
