// Writing answers: an object in the negotiated media type, a byte stream
// copied from a streamer (container logs), an error as a Status object, or
// a value as indented JSON.
//
// Every answer is encoded whole before its status line goes out, so an
// encoding failure still gets an error code of its own instead of trailing
// a success code.
//
// Thread safety: the writers run on the request's thread and keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"
#include "server/endpoints/handlers/responsewriters/errors.h"
#include "server/endpoints/request/context.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::endpoints::handlers::responsewriters {

using machinery::runtime::GroupVersion;
using machinery::runtime::Object;
using machinery::runtime::serializer::NegotiatedSerializer;

// Encodes `obj` in the group-version `gv` with the serializer the request
// negotiated; an unmet Accept header gets a 406 Status (indented JSON)
// whatever `code` was. `ctx` may be null.
void WriteObjectNegotiated(const request::Context* ctx, const NegotiatedSerializer& s, const GroupVersion& gv,
                           base::http::ResponseWriter& w, const base::http::ServerRequest& req, int code,
                           const Object& obj);
inline void WriteObject(const request::Context& ctx, int code, const GroupVersion& gv, const NegotiatedSerializer& s,
                        const Object& obj, base::http::ResponseWriter& w, const base::http::ServerRequest& req) {
  WriteObjectNegotiated(&ctx, s, gv, w, req, code, obj);
}

// Copies the streamer's bytes to the client: 204 without a stream, else
// `code` with the stream's content type ("application/octet-stream" when it
// names none). What the source has at once goes out as one chunk as soon as
// the source would wait.
// A WebSocket upgrade request gets the bytes as WebSocket messages instead:
// binary for the sub-protocols "" and "binary.cvz.internal", base64 text for
// "base64.binary.cvz.internal". Its Origin must be the request's own host or
// one of `allowed_origins`.
// Given `owned` (`s` itself, kept for an answer made later), a streamer
// whose source opens on the loops is waited for there: no thread waits for
// its first bytes.
void StreamObject(const request::Context& ctx, int code, const GroupVersion& gv, const NegotiatedSerializer& s,
                  registry::rest::ResourceStreamer& streamer, base::http::ResponseWriter& w,
                  base::http::ServerRequest& req, std::shared_ptr<const NegotiatedSerializer> owned = nullptr,
                  const std::vector<std::string>& allowed_origins = {});

// Content-Type `media_type`, `code` and the encoding of `obj`. When encoding
// fails the error is reported and answered as a Status in its own code.
void SerializeObject(std::string_view media_type, const machinery::runtime::Encoder& e,
                     base::http::ResponseWriter& w, const base::http::ServerRequest& req, int code,
                     const Object& obj);

// An answer already encoded: `code`, Content-Type `media_type` and `body`.
void WriteEncoded(int code, std::string_view media_type, std::string body, base::http::ResponseWriter& w);

// The error as a Status in its own code (Retry-After from its details; no
// body for 204). Returns the code written. `ctx` may be null. `restrictions`
// (null: none beyond the plain ones) lets the Accept parameters an endpoint
// allows pass, so its errors keep their own message.
int ErrorNegotiated(const request::Context* ctx, const Error& err, const NegotiatedSerializer& s,
                    const GroupVersion& gv, base::http::ResponseWriter& w, const base::http::ServerRequest& req,
                    const negotiation::EndpointRestrictions* restrictions = nullptr);

// `obj` as JSON indented by two spaces, Content-Type application/json.
void WriteRawJSON(int code, const Object& obj, base::http::ResponseWriter& w);

}  // namespace unicorv::server::endpoints::handlers::responsewriters
