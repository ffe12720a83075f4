/*
 * Builds discovery documents and the routes that serve them. A handler first confirms that the
 * request has a context, then fills its document, adds addresses for the client where the document
 * has them, and hands it to one shared write step that negotiates the media type. The serializer
 * passed in is expected to be wrapped by StripVersion, which makes the encoders drop group and
 * version. Only the group list is mutable: a map holds the groups, a vector holds their order, and
 * one lock guards both.
 */
#include "server/endpoints/discovery/discovery.h"

#include "base/log.h"
#include "machinery/util/net/http.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"
#include "server/endpoints/handlers/responsewriters/writers.h"

namespace unicorv::server::endpoints::discovery {

namespace runtime = machinery::runtime;
namespace net = machinery::util::net;
namespace rw = handlers::responsewriters;

std::vector<metav1::ServerAddressByClientCIDR> CIDRRule::ServerAddressByClientCIDRs(
    const std::optional<net::IP>& client) const {
  // The empty check guards the dereference after it, so an unknown client matches no rule.
  if (!client || !IPRange.Contains(*client)) return {};
  return {{IPRange.String(), Address}};
}

std::vector<metav1::ServerAddressByClientCIDR> DefaultAddresses::ServerAddressByClientCIDRs(
    const std::optional<net::IP>& client) const {
  std::vector<metav1::ServerAddressByClientCIDR> out{{"0.0.0.0/0", DefaultAddress}};
  for (const CIDRRule& r : CIDRRules) {
    for (auto& a : r.ServerAddressByClientCIDRs(client)) out.push_back(std::move(a));
  }
  return out;
}

// Copies the peer address and header fields into the request type that GetClientIP reads. Fields
// are added one by one, so a repeated header keeps each of its values.
std::optional<net::IP> ClientIP(const base::http::ServerRequest& req) {
  net::Request r;
  r.remote_addr = req.conn.remote_addr;
  for (const auto& f : req.msg) {
    r.header.Add(std::string(f.name_string().data(), f.name_string().size()),
                 std::string(f.value().data(), f.value().size()));
  }
  return net::GetClientIP(r);
}

namespace {

// Encodes, reads the result back and writes it again with the kind alone.
class StripVersionEncoder final : public runtime::Encoder {
 public:
  StripVersionEncoder(std::shared_ptr<const runtime::Encoder> e, std::shared_ptr<const runtime::Serializer> s)
      : encoder_(std::move(e)), serializer_(std::move(s)) {}
  base::Status Encode(const runtime::Object& obj, std::string* out) const override {
    std::string buf;
    UNICORV_RETURN_IF_ERROR(encoder_->Encode(obj, &buf));
    // Decoding yields a separate object to edit; the caller's is const and stays as it was.
    auto decoded = serializer_->Decode(buf, nullptr, nullptr);
    if (!decoded.ok()) return decoded.status();
    runtime::Object& o = *decoded->object;
    // Prefers the kind the decoder reports and falls back to the one set on the object itself.
    std::string kind = decoded->kind ? decoded->kind->Kind : o.GetObjectKind().GroupVersionKind().Kind;
    // Blanks group and version but keeps the kind, so an APIGroup is written with "kind" and
    // without "apiVersion".
    o.GetObjectKind().SetGroupVersionKind({"", "", kind});
    return serializer_->Encode(o, out);
  }

 private:
  std::shared_ptr<const runtime::Encoder> encoder_;
  std::shared_ptr<const runtime::Serializer> serializer_;
};

class StripVersionSerializer final : public NegotiatedSerializer {
 public:
  explicit StripVersionSerializer(SerializerPtr s) : s_(std::move(s)) {}
  std::vector<runtime::SerializerInfo> SupportedMediaTypes() const override { return s_->SupportedMediaTypes(); }
  std::shared_ptr<const runtime::Encoder> EncoderForVersion(
      std::shared_ptr<const runtime::Encoder> encoder,
      std::shared_ptr<const runtime::GroupVersioner> target) const override {
    // The stripping encoder has to decode its own output, so a plain encoder is not enough: the
    // object passed in must also be a full serializer. Failing the cast is treated as a fatal
    // setup error.
    auto serializer = std::dynamic_pointer_cast<const runtime::Serializer>(encoder);
    if (!serializer) base::LogFatal("Unable to extract serializer from {}", typeid(*encoder).name());
    return std::make_shared<StripVersionEncoder>(s_->EncoderForVersion(encoder, std::move(target)), serializer);
  }
  // Decoding passes through unchanged; only output loses its version.
  std::shared_ptr<const runtime::Decoder> DecoderToVersion(
      std::shared_ptr<const runtime::Decoder> decoder,
      std::shared_ptr<const runtime::GroupVersioner> target) const override {
    return s_->DecoderToVersion(std::move(decoder), std::move(target));
  }

 private:
  SerializerPtr s_;
};

// On false the 500 response has already been written, so the caller must return without writing
// more. A null mapper counts as having no context.
bool HasContext(const MapperPtr& mapper, const base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  if (mapper && mapper->Get(req)) return true;
  rw::InternalError(w, req, rw::Error(base::Internal("no context found for request")));
  return false;
}

// Looks the context up again and passes a null pointer if there is none. The target group version
// is empty and the status is fixed at 200.
void Write(const MapperPtr& mapper, const NegotiatedSerializer& s, base::http::ServerRequest& req,
           base::http::ResponseWriter& w, runtime::Object obj) {
  auto ctx = mapper->Get(req);
  rw::WriteObjectNegotiated(ctx ? &*ctx : nullptr, s, runtime::GroupVersion(), w, req, 200, obj);
}

}  // namespace

SerializerPtr StripVersion(SerializerPtr s) { return std::make_shared<StripVersionSerializer>(std::move(s)); }

RootAPIsHandler::RootAPIsHandler(std::shared_ptr<const Addresses> addresses, SerializerPtr serializer,
                                 MapperPtr mapper)
    : addresses_(std::move(addresses)), serializer_(std::move(serializer)), mapper_(std::move(mapper)) {}

void RootAPIsHandler::AddGroup(metav1::APIGroup group) {
  base::WriterLock l(mu_);
  // The name is copied first because the group is moved from in the next statement.
  std::string name = group.Name;
  // The second result is true only for a new key, so a name enters the order once. Adding apps,
  // batch and apps again leaves the order apps, batch with the newer apps.
  if (groups_.insert_or_assign(name, std::move(group)).second) names_.push_back(name);
}

void RootAPIsHandler::RemoveGroup(const std::string& name) {
  base::WriterLock l(mu_);
  // Both containers change under one lock, since ServeHTTP calls at() for each listed name and
  // would throw if the map lacked it. An unknown name changes neither.
  groups_.erase(name);
  if (auto it = std::find(names_.begin(), names_.end(), name); it != names_.end()) names_.erase(it);
}

void RootAPIsHandler::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const {
  if (!HasContext(mapper_, req, w)) return;
  metav1::APIGroupList list;
  {
    // The reader lock covers only the copying. Encoding and writing happen after it is released,
    // so a slow client does not hold up AddGroup or RemoveGroup.
    base::ReaderLock l(mu_);
    auto addresses = addresses_->ServerAddressByClientCIDRs(ClientIP(req));
    for (const std::string& name : names_) {
      // Works on a copy, because the addresses depend on this client and must not end up in the
      // stored group.
      metav1::APIGroup g = groups_.at(name);
      g.ServerAddressByClientCIDRs = addresses;
      list.Groups.push_back(std::move(g));
    }
  }
  Write(mapper_, *serializer_, req, w, runtime::Object::From(std::move(list)));
}

// The route's handler captures this object by raw pointer, so the object must outlive the web
// service.
webservice::WebServicePtr RootAPIsHandler::WebService() const {
  return DiscoveryWebService("/apis", "get available API versions", "getAPIVersions", *serializer_,
                             [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { ServeHTTP(r, w); },
                             machinery::reflect::TypeOf<metav1::APIGroupList>());
}

base::http::Handler LegacyRootAPIHandler(std::shared_ptr<const Addresses> addresses, SerializerPtr serializer,
                                         MapperPtr mapper, std::vector<std::string> versions) {
  // Captures by value: the handler holds its own references and version list and does not depend
  // on the caller's variables.
  return [=](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    if (!HasContext(mapper, req, w)) return;
    metav1::APIVersions v;
    v.Versions = versions;
    v.ServerAddressByClientCIDRs = addresses->ServerAddressByClientCIDRs(ClientIP(req));
    Write(mapper, *serializer, req, w, runtime::Object::From(std::move(v)));
  };
}

// The group is copied in when the handler is made, so later changes to a RootAPIsHandler do not
// show here.
base::http::Handler APIGroupHandler(SerializerPtr serializer, MapperPtr mapper, metav1::APIGroup group) {
  return [=](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    if (!HasContext(mapper, req, w)) return;
    Write(mapper, *serializer, req, w, runtime::Object::From(group));
  };
}

base::http::Handler APIVersionHandler(SerializerPtr serializer, MapperPtr mapper, runtime::GroupVersion gv,
                                      std::shared_ptr<const APIResourceLister> lister) {
  return [=](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    if (!HasContext(mapper, req, w)) return;
    metav1::APIResourceList list;
    list.GroupVersion = gv.String();
    // Asked inside the handler, so a changed resource list appears without a new route. The lister
    // must not be null.
    list.APIResources = lister->ListAPIResources();
    Write(mapper, *serializer, req, w, runtime::Object::From(std::move(list)));
  };
}

namespace {
webservice::Route GetRoute(std::string operation, std::string doc, const NegotiatedSerializer& s,
                           base::http::Handler h, webservice::Model writes) {
  webservice::Route r;
  r.method = "GET";
  r.path = "/";
  r.operation = std::move(operation);
  r.doc = std::move(doc);
  // The serializer is read only while the route is built; the route keeps the media types, not the
  // reference.
  auto types = handlers::negotiation::MediaTypesForSerializer(s).first;
  r.produces = types;
  r.consumes = types;
  r.writes = writes;
  // Adapts a plain handler to the route signature by dropping the path parameters, which discovery
  // does not use.
  r.handler = [h = std::move(h)](base::http::ServerRequest& req, base::http::ResponseWriter& w,
                                 const webservice::PathParams&) { h(req, w); };
  return r;
}
}  // namespace

webservice::WebServicePtr DiscoveryWebService(std::string root, std::string doc, std::string operation,
                                              const NegotiatedSerializer& s, base::http::Handler h,
                                              webservice::Model writes) {
  // The text is copied here, not moved, because the route below uses it again.
  auto ws = std::make_shared<webservice::WebService>(std::move(root), doc);
  ws->Add(GetRoute(std::move(operation), doc, s, std::move(h), writes));
  return ws;
}

void AddToWebService(webservice::WebService& ws, const NegotiatedSerializer& s, base::http::Handler h) {
  ws.Add(GetRoute("getAPIResources", "get available resources", s, std::move(h),
                  machinery::reflect::TypeOf<metav1::APIResourceList>()));
}

}  // namespace unicorv::server::endpoints::discovery
