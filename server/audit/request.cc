/*
 * Builds up one audit event while a request is served. NewEventFromRequest fills in what the
 * headers, the connection and the authorizer attributes tell; LogRequestObject and
 * LogResponseObject later add to that same event as far as its level allows. Both body steps ask
 * IsSensitive before they call EncodeObject, and both turn an encoding failure into a logged
 * warning, so the handler gets no error from auditing.
 */
#include "server/audit/request.h"

#include <strings.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/net/http.h"
#include <openssl/rand.h>

namespace unicorv::server::audit {

namespace auditinternal = apis::audit;
namespace runtime = machinery::runtime;
namespace metav1 = machinery::apis::meta::v1;
namespace utilnet = machinery::util::net;

namespace {

constexpr std::string_view kImpersonateExtraPrefix = "Impersonate-Extra-";

// An absent header and one sent empty both give an empty string, so callers treat the two alike.
std::string FirstHeader(const base::http::Request& msg, std::string_view name) {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  return it == msg.end() ? std::string() : std::string(it->value());
}

// Picks the JSON serializer out of the negotiated set and encodes for version gv; a set without
// JSON is an error. The result carries raw bytes with their content type, so the event need not
// know the object's type.
base::Result<runtime::Unknown> EncodeObject(const runtime::Object& obj, const schema::GroupVersion& gv,
                                            const runtime::serializer::NegotiatedSerializer& s) {
  std::shared_ptr<const runtime::Serializer> json;
  for (const auto& info : s.SupportedMediaTypes()) {
    if (info.MediaType == runtime::kContentTypeJSON) {
      json = info.Serializer;
      break;
    }
  }
  if (!json) return base::InvalidArgument("no json encoder found");
  auto enc = s.EncoderForVersion(json, std::make_shared<schema::GroupVersion>(gv));
  std::string buf;
  if (auto st = enc->Encode(obj, &buf); !st.ok()) return base::Internal("encoding failed: " + st.message());
  runtime::Unknown u;
  u.Raw = machinery::reflect::Bytes(std::move(buf));
  u.ContentType = runtime::kContentTypeJSON;
  return u;
}

}  // namespace

std::vector<std::string> HeaderValues(const base::http::Request& msg, std::string_view name) {
  std::vector<std::string> out;
  auto range = msg.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

std::vector<std::string> SourceIPs(const base::http::ServerRequest& req) {
  utilnet::Request r;
  // Repeated header lines stay separate values, in order, for utilnet::SourceIPs to evaluate
  // together with the peer address.
  for (std::string_view h : {"X-Forwarded-For", "X-Real-Ip"}) {
    for (auto& v : HeaderValues(req.msg, h)) r.header.Add(h, std::move(v));
  }
  r.remote_addr = req.conn.remote_addr;
  std::vector<std::string> out;
  for (const auto& ip : utilnet::SourceIPs(r)) out.push_back(ip.to_string());
  return out;
}

std::string RequestURI(const base::http::ServerRequest& req) {
  std::string_view target(req.msg.target().data(), req.msg.target().size());
  if (target.empty() || target[0] == '/' || target == "*") return std::string(target);
  // Absolute form: the scheme and authority are no part of the path.
  const size_t scheme = target.find("://");
  // A target without a scheme, such as host:443, is returned unchanged.
  if (scheme == std::string_view::npos) return std::string(target);
  std::string_view rest = target.substr(scheme + 3);
  // Either character can end the authority. For a rest of "host?watch=1" the match is at 4, which
  // leaves "?watch=1" and returns "/?watch=1"; "host" alone returns "/".
  const size_t at = rest.find_first_of("/?");
  if (at == std::string_view::npos) return "/";
  rest = rest.substr(at);
  return rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
}

std::string NewRandomUUID() {
  uint8_t b[16];
  // The array holds no defined bytes until this call succeeds, so a failure must not go on to the
  // formatting below.
  if (RAND_bytes(b, sizeof b) != 1) base::LogFatal("no random bytes for an audit ID");
  // The masks overwrite only the fixed bits: 0xff becomes 0x4f here and 0xbf in b[8], so the third
  // group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Either argument is enough for a match, and a caller that knows only one passes the other empty.
// The comparison is exact, including case.
bool IsSensitive(std::string_view resource, std::string_view type_name) {
  return resource == "secrets" || resource == "tokenreviews" || type_name == "Secret" ||
         type_name == "SecretList" || type_name == "TokenReview";
}

std::shared_ptr<auditinternal::Event> NewEventFromRequest(const base::http::ServerRequest& req,
                                                          std::string_view level,
                                                          const authorization::authorizer::Attributes& attrs,
                                                          base::clock::Clock* clock) {
  if (!clock) clock = &base::clock::RealClock::Get();
  auto ev = std::make_shared<auditinternal::Event>();
  const auto now = clock->Now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits the count into whole seconds and the remainder: 1500000000 ns becomes 1 s and 500000000
  // ns.
  ev->Timestamp = metav1::Time::Unix(ns / 1000000000, ns % 1000000000, metav1::Zone::kLocal);
  ev->Verb = attrs.GetVerb();
  ev->RequestURI = RequestURI(req);
  ev->Level = std::string(level);

  ev->AuditID = FirstHeader(req.msg, "Audit-ID");
  // An ID sent by the client is kept as it came; the fallback ensures that no event leaves here
  // without one.
  if (ev->AuditID.empty()) ev->AuditID = NewRandomUUID();

  ev->SourceIPs = SourceIPs(req);

  // Without a user the event keeps its default, empty user record.
  if (const auto& u = attrs.GetUser()) {
    ev->User.Username = u->GetName();
    ev->User.UID = u->GetUID();
    ev->User.Groups = u->GetGroups();
    for (const auto& [k, v] : u->GetExtra()) ev->User.Extra[k] = v;
  }

  // The group and extra headers count only beside a non-empty Impersonate-User; without it
  // ImpersonatedUser stays unset.
  if (std::string as = FirstHeader(req.msg, "Impersonate-User"); !as.empty()) {
    auditinternal::UserInfo imp;
    imp.Username = std::move(as);
    imp.Groups = HeaderValues(req.msg, "Impersonate-Group");
    for (const auto& f : req.msg) {
      std::string name(f.name_string());
      if (name.size() < kImpersonateExtraPrefix.size() ||
          strncasecmp(name.data(), kImpersonateExtraPrefix.data(), kImpersonateExtraPrefix.size()) != 0) {
        continue;
      }
      // Header names match in any case, so the name is canonicalised before the prefix is cut off:
      // impersonate-extra-scopes and IMPERSONATE-EXTRA-SCOPES both add their values under Scopes.
      std::string key = utilnet::CanonicalHeaderKey(name).substr(kImpersonateExtraPrefix.size());
      imp.Extra[key].emplace_back(f.value());
    }
    ev->ImpersonatedUser = std::move(imp);
  }

  if (attrs.IsResourceRequest()) {
    auditinternal::ObjectReference ref;
    ref.Namespace = attrs.GetNamespace();
    ref.Name = attrs.GetName();
    ref.Resource = attrs.GetResource();
    ref.Subresource = attrs.GetSubresource();
    ref.APIVersion = attrs.GetAPIGroup() + "/" + attrs.GetAPIVersion();
    ev->ObjectRef = std::move(ref);
  }
  return ev;
}

void LogRequestObject(auditinternal::Event* ev, runtime::Object& obj, const schema::GroupVersionResource& gvr,
                      std::string_view subresource, const runtime::serializer::NegotiatedSerializer& s) {
  // Below Metadata even the object reference stays untouched.
  if (!ev || auditinternal::Less(ev->Level, auditinternal::kLevelMetadata)) return;
  if (!ev->ObjectRef) ev->ObjectRef.emplace();
  auto& ref = *ev->ObjectRef;
  // What the request attributes already gave wins over the object's own metadata. A create request
  // with no name in its path thus takes the name from the body; an object without metadata just
  // skips this step.
  if (auto meta = machinery::api::meta::Accessor(obj); meta.ok()) {
    if (ref.Namespace.empty()) ref.Namespace = (*meta)->Namespace;
    if (ref.Name.empty()) ref.Name = (*meta)->Name;
    if (ref.UID.empty()) ref.UID = (*meta)->UID;
    if (ref.ResourceVersion.empty()) ref.ResourceVersion = (*meta)->ResourceVersion;
  }
  if (ref.APIVersion.empty()) ref.APIVersion = gvr.Version;
  if (ref.Resource.empty()) ref.Resource = gvr.Resource;
  if (ref.Subresource.empty()) ref.Subresource = std::string(subresource);

  if (auditinternal::Less(ev->Level, auditinternal::kLevelRequest)) return;
  // Returning only here keeps the reference filled above, so access to a secret is still audited
  // by name, without its body. The reference's resource is tested too, as it may have been set
  // earlier and differ from gvr.
  if (IsSensitive(gvr.Resource, obj.TypeName()) || IsSensitive(ref.Resource, "")) return;
  auto enc = EncodeObject(obj, gvr.GroupVersionOf(), s);
  if (!enc.ok()) {
    base::LogWarning("Auditing failed of {} request: {}", obj.TypeName(), enc.status().message());
    return;
  }
  ev->RequestObject = std::move(*enc);
}

void LogResponseObject(auditinternal::Event* ev, const runtime::Object& obj, const schema::GroupVersion& gv,
                       const runtime::serializer::NegotiatedSerializer& s) {
  if (!ev || auditinternal::Less(ev->Level, auditinternal::kLevelRequestResponse)) return;
  // Set before the sensitivity check, so the status of a failed request for a secret is still
  // recorded.
  if (const auto* st = obj.As<metav1::Status>()) ev->ResponseStatus = *st;
  // No resource is passed in, so it comes from the reference; without one, the type name alone
  // decides.
  const std::string resource = ev->ObjectRef ? ev->ObjectRef->Resource : std::string();
  if (IsSensitive(resource, obj.TypeName())) return;
  auto enc = EncodeObject(obj, gv, s);
  if (!enc.ok()) {
    base::LogWarning("Audit failed for {} response: {}", base::strings::Quote(obj.TypeName()),
                     enc.status().message());
    return;
  }
  ev->ResponseObject = std::move(*enc);
}

}  // namespace unicorv::server::audit
