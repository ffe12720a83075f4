// JSON patch (RFC 6902): a list of operations (add, remove, replace, move,
// copy, test) applied in order to a JSON document, each addressing a place
// by a JSON pointer (RFC 6901). The first operation that fails fails the
// whole patch and the document is left unchanged.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/reflect/value.h"

namespace unicorv::server::endpoints::handlers {

// Applies the patch `ops` (a JSON array) to `doc` (JSON text).
base::Result<std::string> ApplyJSONPatch(std::string_view doc, std::string_view ops);
base::Status ApplyJSONPatchValue(machinery::reflect::Value& doc, const machinery::reflect::Value& ops);

}  // namespace unicorv::server::endpoints::handlers
