// A GET whose answer is the object the watch cache holds at the revision
// the storage just read is written from the object's kept bytes for the
// answer's form (made once per object and form, kept with it): byte for
// byte what encoding the object writes, with neither the decode of the
// stored value nor an encode per request.
//
// Only JSON (compact or indented) and protobuf answers of an object itself
// are kept; other forms (YAML, tables, metadata forms, audits of response
// bodies), subresources and requests with options go the usual way.
//
// Thread safety: pure functions over shared, unchanged objects.
#pragma once

#include <optional>
#include <string>

#include "machinery/runtime/interfaces.h"
#include "server/endpoints/handlers/rest.h"
#include "server/registry/rest/shared_list.h"

namespace unicorv::server::endpoints::handlers::internal {

struct KeptForm {
  std::string media_type;
  std::shared_ptr<const runtime::Encoder> encoder;
  // Names the form of the kept bytes: codecs, serializer, version, self link.
  std::string key;
};

// The form of this GET's answer, or nullopt when it is encoded the usual way.
std::optional<KeptForm> KeptFormFor(const request::Context& ctx, const RequestScope& scope,
                                    const base::http::ServerRequest& req);

// The answer's body for the shared object, its self link set as the usual
// path sets it.
base::Result<std::string> KeptObjectBody(const KeptForm& form, const request::RequestInfo& info,
                                         const ScopeNamer& namer, const registry::rest::SharedItem& item);

}  // namespace unicorv::server::endpoints::handlers::internal
