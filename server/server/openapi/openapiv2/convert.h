// The OpenAPI 2.0 document between its JSON form and its protobuf message
// (document.proto). The JSON is read in member order, so the message's
// name-keyed lists (paths, definitions, properties ...) keep the document's
// order, and the binary form of one JSON text is always the same bytes.
//
// Thread safety: plain functions.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "server/server/openapi/openapiv2/document.pb.h"

namespace unicorv::server::server::openapi::openapiv2 {

// The media type of the binary form: the message's package and revision.
inline constexpr std::string_view kMediaType = "application/vnd.unicorv.openapi.v2+protobuf; revision=1";

using Document = ::unicorv::openapi::v2::Document;

// The message of a JSON document. A member the model has no place for, or a
// value of the wrong kind, is an error naming it by its path from "$root".
base::Result<Document> FromJSON(std::string_view json);

// FromJSON, encoded.
base::Result<std::string> ToProtoBinary(std::string_view json);

// The compact JSON of a message of the model: what FromJSON read, with
// members in the model's field order (name-keyed lists in their own order),
// numbers of double fields as doubles, and empty lists left out.
std::string ToJSON(const google::protobuf::Message& m);

}  // namespace unicorv::server::server::openapi::openapiv2
