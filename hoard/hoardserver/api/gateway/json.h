// The JSON form of the version-3 messages as the gateway reads and writes
// them: keys are the declared field names, fields at their zero value are
// left out, 64-bit integers are strings, bytes are base64, enumerations go
// by value name and the chosen alternative of a one-of stands among the
// enclosing message's fields.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace google::protobuf {
class Message;
}

namespace unicorv::hoard::hoardserver::api::gateway {

// The message in JSON form, without white space.
std::string ToJSON(const google::protobuf::Message& m);

// Fills m (cleared first) from one JSON object. An empty or blank text is
// the empty message. Unknown keys and malformed values are errors.
base::Status FromJSON(std::string_view text, google::protobuf::Message* m);

// Splits a text holding a sequence of JSON objects (the body of a streaming
// call: objects one after the other, separated by optional white space)
// into the texts of the objects. Anything between objects other than white
// space, or an unterminated object, is an error.
base::Result<std::vector<std::string_view>> SplitObjects(std::string_view text);

}  // namespace unicorv::hoard::hoardserver::api::gateway
