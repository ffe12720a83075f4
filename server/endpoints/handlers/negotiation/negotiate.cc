#include "server/endpoints/handlers/negotiation/negotiate.h"

#include "base/strings/url.h"
#include "client/rest/url_util.h"
#include "server/endpoints/handlers/negotiation/accept.h"

namespace unicorv::server::endpoints::handlers::negotiation {

namespace bh = base::http::bh;

namespace {

class EmptyEndpointRestrictions final : public EndpointRestrictions {
 public:
  bool AllowsConversion(const GroupVersionKind&) const override { return false; }
  bool AllowsServerVersion(std::string_view) const override { return false; }
  bool AllowsStreamSchema(std::string_view s) const override { return s == "watch"; }
};

// Reads the clause's parameters against the media type it matched.
std::optional<MediaTypeOptions> AcceptMediaTypeOptions(const AcceptClause& clause,
                                                       const AcceptedMediaType& accepts,
                                                       const EndpointRestrictions& r) {
  MediaTypeOptions o;
  for (const auto& [k, v] : clause.Params) {
    if (k == "as" || k == "g" || k == "v") {
      if (!o.Convert) o.Convert.emplace();
      if (k == "as") o.Convert->Kind = v;
      if (k == "g") o.Convert->Group = v;
      if (k == "v") o.Convert->Version = v;
    } else if (k == "stream") {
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
  o.Accepted = accepts;
  return o;
}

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
    if (info.StreamSerializer) out.second.push_back(info.MediaType + ";stream=watch");
  }
  return out;
}

std::vector<AcceptedMediaType> AcceptedMediaTypesForEndpoint(const NegotiatedSerializer& ns) {
  std::vector<AcceptedMediaType> out;
  for (SerializerInfo& info : ns.SupportedMediaTypes()) {
    AcceptedMediaType a;
    size_t slash = info.MediaType.find('/');
    if (slash == std::string::npos) {
      a.Type = info.MediaType;
      a.SubType = "*";
    } else {
      a.Type = info.MediaType.substr(0, slash);
      a.SubType = info.MediaType.substr(slash + 1);
    }
    a.Serializer = std::move(info);
    out.push_back(std::move(a));
  }
  return out;
}

const EndpointRestrictions& DefaultEndpointRestrictions() {
  static const EmptyEndpointRestrictions r;
  return r;
}

std::optional<MediaTypeOptions> NegotiateMediaTypeOptions(std::string_view header,
                                                          const std::vector<AcceptedMediaType>& accepted,
                                                          const EndpointRestrictions& restrictions) {
  if (header.empty() && !accepted.empty()) {
    MediaTypeOptions o;
    o.Accepted = accepted.front();
    return o;
  }
  for (const AcceptClause& c : ParseAccept(header)) {
    for (const AcceptedMediaType& a : accepted) {
      bool match = (c.Type == a.Type && (c.SubType == a.SubType || c.SubType == "*")) ||
                   (c.Type == "*" && c.SubType == "*");
      if (match) return AcceptMediaTypeOptions(c, a, restrictions);
    }
  }
  return std::nullopt;
}

bool IsPrettyPrint(const base::http::ServerRequest& req) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(req.raw_query, q);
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
  auto opts = NegotiateMediaTypeOptions(Header(req, bh::field::accept), AcceptedMediaTypesForEndpoint(ns),
                                        restrictions);
  if (!opts) {
    n.err = NewNotAcceptableError(MediaTypesForSerializer(ns).first);
    return n;
  }
  n.options = std::move(*opts);
  n.info = n.options.Accepted->Serializer;
  if ((n.options.Pretty || IsPrettyPrint(req)) && n.info.PrettySerializer) n.info.Serializer = n.info.PrettySerializer;
  return n;
}

Negotiated NegotiateOutputSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns) {
  Negotiated n = NegotiateOutputMediaType(req, ns, DefaultEndpointRestrictions());
  n.options = {};
  return n;
}

Negotiated NegotiateOutputStreamSerializer(const base::http::ServerRequest& req, const NegotiatedSerializer& ns) {
  Negotiated n;
  auto opts = NegotiateMediaTypeOptions(Header(req, bh::field::accept), AcceptedMediaTypesForEndpoint(ns),
                                        DefaultEndpointRestrictions());
  if (!opts || !opts->Accepted->Serializer.StreamSerializer) {
    n.err = NewNotAcceptableError(MediaTypesForSerializer(ns).second);
    return n;
  }
  n.info = opts->Accepted->Serializer;
  return n;
}

Negotiated NegotiateInputSerializerForMediaType(std::string_view content_type, const NegotiatedSerializer& ns) {
  Negotiated n;
  std::vector<SerializerInfo> infos = ns.SupportedMediaTypes();
  std::string media_type(content_type);
  if (media_type.empty() && !infos.empty()) media_type = infos.front().MediaType;
  auto parsed = client::rest::ParseMediaType(media_type);
  if (parsed.ok()) {
    for (SerializerInfo& info : infos) {
      if (info.MediaType == parsed->type) {
        n.info = std::move(info);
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
