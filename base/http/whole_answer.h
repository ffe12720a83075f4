// The bytes of a whole HTTP/1.x answer, appended to a string: what Beast's
// serializer writes for it, without its buffer sequences, which cost more
// than the answer's own encode on a small write.
//
// REQUIRES: the answer is prepared (its length set, no transfer coding):
// its fields go out as they are.
#pragma once

#include <string>

#include "base/http/http.h"

namespace unicorv::base::http {

// Appends the status line, each field as "Name: value" in its order, a blank
// line and (unless `head_only`) the body.
void AppendWholeAnswer(std::string& out, const Response& res, bool head_only);

}  // namespace unicorv::base::http
