// The last step of the handlers: the result in the form the client asked
// for: unchanged, or as a Table, a PartialObjectMetadata or a
// PartialObjectMetadataList of the meta group (Accept parameters as, g, v).
#pragma once

#include "server/endpoints/handlers/rest.h"

namespace unicorv::server::endpoints::handlers {

// Writes exactly one answer.
void TransformResponseObject(const request::Context& ctx, const RequestScope& scope,
                             const base::http::ServerRequest& req, base::http::ResponseWriter& w, int code,
                             const ObjectPtr& result);

// Negotiates the answer for the route: false when the Accept header cannot
// be met, answered then with a 406 Status as indented JSON.
bool NegotiateAnswer(const RequestScope& scope, const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                     negotiation::Negotiated* out);

// The meta group's codecs, which write the alternative forms.
const runtime::serializer::CodecFactory& MetaCodecs();

}  // namespace unicorv::server::endpoints::handlers
