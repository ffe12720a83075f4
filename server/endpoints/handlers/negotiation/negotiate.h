// Content negotiation: which serializer answers a request (by its Accept
// header, the endpoint's restrictions and the wish for pretty output), which
// one writes a watch stream, and which one reads a body (by Content-Type).
// Refusals are status errors (errors.h): 406 and 415.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/endpoints/handlers/negotiation/errors.h"

namespace unicorv::server::endpoints::handlers::negotiation {

using machinery::runtime::GroupVersionKind;
using machinery::runtime::SerializerInfo;
using machinery::runtime::serializer::NegotiatedSerializer;

// The media types of a serializer, and those that carry a watch stream with
// ";stream=watch" appended.
std::pair<std::vector<std::string>, std::vector<std::string>> MediaTypesForSerializer(
    const NegotiatedSerializer& ns);

struct AcceptedMediaType {
  std::string Type;     // before the first "/"
  std::string SubType;  // after it; "*" when the media type has no "/"
  SerializerInfo Serializer;
};

std::vector<AcceptedMediaType> AcceptedMediaTypesForEndpoint(const NegotiatedSerializer& ns);

// What the chosen Accept clause asked for beside the media type.
struct MediaTypeOptions {
  bool Pretty = false;     // pretty=1
  std::string Stream;      // stream=...
  std::optional<GroupVersionKind> Convert;  // as= / g= / v=: an alternative form
  std::string UseServerVersion;             // sv=...
  bool Export = false;                      // export=1
  std::vector<std::string> Unrecognized;    // other parameter names
  std::optional<AcceptedMediaType> Accepted;
};

// What an endpoint allows beyond a plain answer.
class EndpointRestrictions {
 public:
  virtual ~EndpointRestrictions() = default;
  virtual bool AllowsConversion(const GroupVersionKind& gvk) const = 0;
  virtual bool AllowsServerVersion(std::string_view version) const = 0;
  virtual bool AllowsStreamSchema(std::string_view schema) const = 0;
};

// No conversion, no server version, only the stream "watch".
const EndpointRestrictions& DefaultEndpointRestrictions();

// The first clause (best first) that matches an accepted media type decides,
// success or refusal; nullopt when none matches or the parameters are refused.
// An empty header takes the first media type.
std::optional<MediaTypeOptions> NegotiateMediaTypeOptions(std::string_view header,
                                                          const std::vector<AcceptedMediaType>& accepted,
                                                          const EndpointRestrictions& restrictions);

struct Negotiated {
  MediaTypeOptions options;  // set by the output negotiations only
  SerializerInfo info;       // empty on failure
  Error err;                 // null on success
};

// Answers: the Accept header under `restrictions`; the pretty serializer when
// the clause said pretty=1 or the request asks for pretty output (the
// "pretty" query value, else a curl, Wget or browser user agent).
Negotiated NegotiateOutputMediaType(const base::http::ServerRequest& req, const NegotiatedSerializer& ns,
                                    const EndpointRestrictions& restrictions);
Negotiated NegotiateOutputSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns);
// Watch streams: only media types with a stream serializer; never pretty.
Negotiated NegotiateOutputStreamSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns);
// Bodies: the Content-Type (case and parameters ignored), or the first media
// type when the request has none.
Negotiated NegotiateInputSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns);
// The same, given the Content-Type header's value.
Negotiated NegotiateInputSerializerForMediaType(std::string_view content_type, const NegotiatedSerializer& ns);

bool IsPrettyPrint(const base::http::ServerRequest& req);

}  // namespace unicorv::server::endpoints::handlers::negotiation
