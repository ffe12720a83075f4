/*
 * Picks the serializer for a request: from the Accept header for answers and streams, from
 * Content-Type for bodies. The output functions share Choose, which walks the clauses of
 * ParseAccept, best first, over the serializer's media types and hands the first match to
 * AcceptMediaTypeOptions, where its parameters are checked against the endpoint's restrictions.
 * The outcome comes back as a Negotiated with either a serializer or an error listing what would
 * be accepted.
 */
#include "server/endpoints/handlers/negotiation/negotiate.h"

#include "base/strings/url.h"
#include "client/rest/url_util.h"
#include "server/endpoints/handlers/negotiation/accept.h"

namespace unicorv::server::endpoints::handlers::negotiation {

namespace bh = base::http::bh;

namespace {

// Refuses conversions and server versions, so a clause asking for either does not negotiate here;
// watch is the one stream schema allowed.
class EmptyEndpointRestrictions final : public EndpointRestrictions {
 public:
  bool AllowsConversion(const GroupVersionKind&) const override { return false; }
  bool AllowsServerVersion(std::string_view) const override { return false; }
  bool AllowsStreamSchema(std::string_view s) const override { return s == "watch"; }
};

// Reads the clause's parameters against the media type it matched.
std::optional<MediaTypeOptions> AcceptMediaTypeOptions(const AcceptClause& clause, AcceptedMediaType accepts,
                                                       const EndpointRestrictions& r) {
  MediaTypeOptions o;
  for (const auto& [k, v] : clause.Params) {
    if (k == "as" || k == "g" || k == "v") {
      // A lone as, g or v is enough to ask for a conversion; the parts not given stay as emplace
      // left them. The restriction is checked after the loop, when the three have been gathered.
      if (!o.Convert) o.Convert.emplace();
      if (k == "as") o.Convert->Kind = v;
      if (k == "g") o.Convert->Group = v;
      if (k == "v") o.Convert->Version = v;
    } else if (k == "stream") {
      // An empty stream value is let through unchecked; a named one needs both a stream serializer
      // and the endpoint's consent.
      if (!v.empty() && (!accepts.Serializer.StreamSerializer || !r.AllowsStreamSchema(v))) return std::nullopt;
      o.Stream = v;
    } else if (k == "sv") {
      if (!v.empty() && !r.AllowsServerVersion(v)) return std::nullopt;
      o.UseServerVersion = v;
    } else if (k == "export") {
      o.Export = v == "1";
    } else if (k == "pretty") {
      o.Pretty = v == "1";
    } else {
      o.Unrecognized.push_back(k);
    }
  }
  if (o.Convert && !r.AllowsConversion(*o.Convert)) return std::nullopt;
  o.Accepted = std::move(accepts);
  return o;
}

// The serializer's media types: its kept list, or a copy made in `copy`.
const std::vector<SerializerInfo>& MediaTypesOf(const NegotiatedSerializer& ns, std::vector<SerializerInfo>& copy) {
  // The result may refer to copy, so the caller's vector has to live as long as the reference is
  // used.
  if (const auto* kept = ns.KeptMediaTypes()) return *kept;
  copy = ns.SupportedMediaTypes();
  return copy;
}

// A media type's type and subtype ("*" when it has no "/").
std::pair<std::string_view, std::string_view> Halves(std::string_view media_type) {
  size_t slash = media_type.find('/');
  if (slash == std::string_view::npos) return {media_type, "*"};
  return {media_type.substr(0, slash), media_type.substr(slash + 1)};
}

AcceptedMediaType Accepted(const SerializerInfo& info) {
  auto [type, sub] = Halves(info.MediaType);
  return AcceptedMediaType{std::string(type), std::string(sub), info};
}

// The first of `list` the header's clauses accept, in the clauses' order
// (the first of the list when there is no header); `halves` reads an entry's
// type and subtype, `accepted` makes the chosen one's AcceptedMediaType.
template <class T, class Halves, class Make>
std::optional<MediaTypeOptions> Choose(std::string_view header, const std::vector<T>& list,
                                       const EndpointRestrictions& restrictions, Halves halves, Make accepted) {
  // With no header there are no parameters to check, so the other options keep their defaults. An
  // empty list falls through and ends in nullopt.
  if (header.empty() && !list.empty()) {
    MediaTypeOptions o;
    o.Accepted = accepted(list.front());
    return o;
  }
  for (const AcceptClause& c : ParseAccept(header)) {
    for (const T& a : list) {
      auto [type, sub] = halves(a);
      bool match = (c.Type == type && (c.SubType == sub || c.SubType == "*")) || (c.Type == "*" && c.SubType == "*");
      if (match) return AcceptMediaTypeOptions(c, accepted(a), restrictions);
    }
  }
  return std::nullopt;
}

// Over the serializer's list, copying only the media type it chooses.
std::optional<MediaTypeOptions> NegotiateOver(std::string_view header, const std::vector<SerializerInfo>& infos,
                                              const EndpointRestrictions& restrictions) {
  return Choose(
      header, infos, restrictions, [](const SerializerInfo& i) { return Halves(i.MediaType); }, Accepted);
}

// The view points into req and must not outlive it; a missing header reads as empty, which Choose
// treats as no header.
std::string_view Header(const base::http::ServerRequest& req, bh::field f) {
  auto it = req.msg.find(f);
  if (it == req.msg.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> MediaTypesForSerializer(
    const NegotiatedSerializer& ns) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const SerializerInfo& info : ns.SupportedMediaTypes()) {
    out.first.push_back(info.MediaType);
    // Streaming types are listed with their parameter, as in application/json;stream=watch, for
    // the message of a refused stream.
    if (info.StreamSerializer) out.second.push_back(info.MediaType + ";stream=watch");
  }
  return out;
}

std::vector<AcceptedMediaType> AcceptedMediaTypesForEndpoint(const NegotiatedSerializer& ns) {
  std::vector<AcceptedMediaType> out;
  std::vector<SerializerInfo> copy;
  for (const SerializerInfo& info : MediaTypesOf(ns, copy)) out.push_back(Accepted(info));
  return out;
}

const EndpointRestrictions& DefaultEndpointRestrictions() {
  static const EmptyEndpointRestrictions r;
  return r;
}

std::optional<MediaTypeOptions> NegotiateMediaTypeOptions(std::string_view header,
                                                          const std::vector<AcceptedMediaType>& accepted,
                                                          const EndpointRestrictions& restrictions) {
  return Choose(
      header, accepted, restrictions,
      [](const AcceptedMediaType& a) { return std::pair<std::string_view, std::string_view>(a.Type, a.SubType); },
      [](const AcceptedMediaType& a) { return a; });
}

bool IsPrettyPrint(const base::http::ServerRequest& req) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(req.raw_query, q);
  // A non-empty pretty value decides by itself: pretty=0 gives false even for curl. An absent or
  // empty one leaves it to the user agent.
  if (auto it = q.find("pretty"); it != q.end() && !it->second.empty() && !it->second.front().empty()) {
    const std::string& v = it->second.front();
    return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
  }
  std::string_view ua = Header(req, bh::field::user_agent);
  return ua.starts_with("curl") || ua.starts_with("Wget") || ua.starts_with("Mozilla/5.0");
}

Negotiated NegotiateOutputMediaType(const base::http::ServerRequest& req, const NegotiatedSerializer& ns,
                                    const EndpointRestrictions& restrictions) {
  Negotiated n;
  std::vector<SerializerInfo> copy;
  auto opts = NegotiateOver(Header(req, bh::field::accept), MediaTypesOf(ns, copy), restrictions);
  if (!opts) {
    n.err = NewNotAcceptableError(MediaTypesForSerializer(ns).first);
    return n;
  }
  n.options = std::move(*opts);
  n.info = n.options.Accepted->Serializer;
  // Only n.info gets the indenting serializer; options.Accepted keeps the one negotiated. Without
  // a PrettySerializer the request for indenting is passed over, not refused.
  if ((n.options.Pretty || IsPrettyPrint(req)) && n.info.PrettySerializer) n.info.Serializer = n.info.PrettySerializer;
  return n;
}

Negotiated NegotiateOutputSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns) {
  Negotiated n = NegotiateOutputMediaType(req, ns, DefaultEndpointRestrictions());
  // info is a copy of its own, so it stays valid when the options are cleared.
  n.options = {};
  return n;
}

Negotiated NegotiateOutputStreamSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns) {
  Negotiated n;
  std::vector<SerializerInfo> copy;
  auto opts = NegotiateOver(Header(req, bh::field::accept), MediaTypesOf(ns, copy), DefaultEndpointRestrictions());
  // opts always carries Accepted, since both ways through Choose set it, so the dereference holds.
  // A media type that cannot stream is refused like one that did not match.
  if (!opts || !opts->Accepted->Serializer.StreamSerializer) {
    n.err = NewNotAcceptableError(MediaTypesForSerializer(ns).second);
    return n;
  }
  n.info = opts->Accepted->Serializer;
  return n;
}

Negotiated NegotiateInputSerializerForMediaType(std::string_view content_type, const NegotiatedSerializer& ns) {
  Negotiated n;
  std::vector<SerializerInfo> copy;
  const std::vector<SerializerInfo>& infos = MediaTypesOf(ns, copy);
  std::string_view media_type = content_type;
  // A body without a Content-Type is read as the first supported media type.
  if (media_type.empty() && !infos.empty()) media_type = infos.front().MediaType;
  auto parsed = client::rest::ParseMediaType(media_type);
  if (parsed.ok()) {
    for (const SerializerInfo& info : infos) {
      // Compares only the parsed type, and exactly: wildcards are not matched, unlike in Accept.
      if (info.MediaType == parsed->type) {
        n.info = info;
        return n;
      }
    }
  }
  n.err = NewUnsupportedMediaTypeError(MediaTypesForSerializer(ns).first);
  return n;
}

Negotiated NegotiateInputSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns) {
  return NegotiateInputSerializerForMediaType(Header(req, bh::field::content_type), ns);
}

}  // namespace unicorv::server::endpoints::handlers::negotiation
