// JSON patch (RFC 6902): a list of operations (add, remove, replace, move,
// copy, test) applied in order to a JSON document, each addressing a place
// by a JSON pointer (RFC 6901). The first operation that fails fails the
// whole patch and the document is left unchanged.
//
// A patch cannot amplify: the document's JSON size and nesting depth are
// kept up to date as each operation runs (an operation costs in proportion
// to what it touches, the elements an add or remove moves within a list
// counted too), and the operation that would take the document or that
// count past its limits fails the patch before the next one runs. A document already
// larger than the size limit may shrink or keep its size, never grow.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/reflect/value.h"

namespace unicorv::server::endpoints::handlers {

struct JSONPatchLimits {
  size_t max_bytes = 3u << 20;  // the patched document's JSON size
  size_t max_depth = 1000;      // its nesting, as the JSON reader allows
  // The list elements adds and removes inside lists move, all operations
  // together: each moves the elements after its place, so a body of them at
  // a long list's front would cost the square of its length.
  size_t max_moved = 32u << 20;
};

// The error of a patch that takes the document past its size limit, or
// moves more list elements than its limit (the message names the limit); a
// too deep document is InvalidArgument.
inline constexpr base::ErrorKind kErrPatchTooLarge{base::Code::kResourceExhausted,
                                                   "the patched document is too large"};

// Applies the patch `ops` (a JSON array) to `doc` (JSON text).
base::Result<std::string> ApplyJSONPatch(std::string_view doc, std::string_view ops,
                                         const JSONPatchLimits& limits = {});
base::Status ApplyJSONPatchValue(machinery::reflect::Value& doc, const machinery::reflect::Value& ops,
                                 const JSONPatchLimits& limits = {});

}  // namespace unicorv::server::endpoints::handlers
