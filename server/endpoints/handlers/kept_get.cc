/*
 * Answers a GET of a single object with encoded bytes kept beside the object, where the request
 * allows it. KeptFormFor negotiates the output type and yields an encoder with an interned key, or
 * nothing when kept bytes will not do. KeptForms::For remembers that answer by the request's
 * headers, under a reader-writer lock. KeptObjectBody takes the form and a shared item and gets
 * the bytes by the interned key, or encodes them for this request alone.
 */
#include "server/endpoints/handlers/kept_get.h"

#include <fmt/format.h>

#include "machinery/api/meta/accessor.h"
#include "machinery/runtime/serializer/protobuf/protobuf.h"
#include "server/apis/audit/types.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"

namespace unicorv::server::endpoints::handlers::internal {

namespace meta = machinery::api::meta;
namespace protobuf = machinery::runtime::serializer::protobuf;

namespace {

// Whether the object's self link takes a part of the request (an object
// without a namespace or a name of its own), which its kept bytes must not.
bool LinkTakesRequest(const request::RequestInfo& info, const runtime::Object& obj) {
  // The cast is there for Accessor's parameter; the object is only read here. If its metadata
  // cannot be had, the answer is true, which costs no more than a separate encoding.
  auto m = meta::Accessor(const_cast<runtime::Object&>(obj));
  if (!m.ok() || (*m)->Name.empty()) return true;
  return !info.Namespace.empty() && (*m)->Namespace.empty();
}

base::Result<std::string> Encode(const KeptForm& form, const request::RequestInfo& info, const ScopeNamer& namer,
                                 const runtime::Object& obj) {
  // The self link is set on a copy, since obj belongs to the shared item that KeptObjectBody was
  // given.
  runtime::Object copy = obj;
  if (Error e = SetSelfLink(copy, info, namer)) return e.ToStatus();
  std::string out;
  UNICORV_RETURN_IF_ERROR(form.encoder->Encode(copy, &out));
  return out;
}

}  // namespace

std::optional<KeptForm> KeptFormFor(const request::Context& ctx, const RequestScope& scope,
                                    const base::http::ServerRequest& req) {
  const auto& info = ctx.Info();
  if (!info || info->Name.empty() || !info->Subresource.empty()) return std::nullopt;
  if (const auto& ev = ctx.AuditEvent(); ev && !apis::audit::Less(ev->Level, apis::audit::kLevelRequestResponse)) {
    return std::nullopt;  // the audit records the response object itself
  }
  negotiation::Negotiated n = negotiation::NegotiateOutputMediaType(req, *scope.Serializer, scope);
  if (n.err || n.options.Convert || !n.info.Serializer) return std::nullopt;
  if (n.info.MediaType != runtime::kContentTypeJSON && n.info.MediaType != protobuf::kContentTypeProtobuf) {
    return std::nullopt;
  }
  auto gv = std::make_shared<runtime::GroupVersion>(scope.KindGroupVersion());
  KeptForm form;
  form.encoder = scope.Serializer->EncoderForVersion(n.info.Serializer, gv);
  if (!form.encoder) return std::nullopt;
  // The separator keeps neighbouring parts of the key from running together. The key has to be
  // built before MediaType is moved from below, and be complete before it is interned.
  form.key = fmt::format("get\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", static_cast<const void*>(scope.Serializer.get()),
                         static_cast<const void*>(n.info.Serializer.get()), n.info.MediaType, gv->String(),
                         static_cast<const void*>(scope.Namer.get()), info->Resource);
  form.media_type = std::move(n.info.MediaType);
  form.interned = storage::cacher::ItemEncodings::Intern(form.key);
  return form;
}

std::shared_ptr<const KeptForm> KeptForms::For(const request::Context& ctx, const RequestScope& scope,
                                               const base::http::ServerRequest& req) {
  // KeptFormFor makes these checks too, but a hit below never calls it. Without them here, a form
  // kept from an earlier request could go to a subresource or to one whose audit needs the object.
  const auto& info = ctx.Info();
  if (!info || info->Name.empty() || !info->Subresource.empty()) return nullptr;
  if (const auto& ev = ctx.AuditEvent(); ev && !apis::audit::Less(ev->Level, apis::audit::kLevelRequestResponse)) {
    return nullptr;
  }
  auto make = [&]() -> std::shared_ptr<const KeptForm> {
    std::optional<KeptForm> form = KeptFormFor(ctx, scope, req);
    if (!form) return nullptr;
    return std::make_shared<const KeptForm>(*std::move(form));
  };
  // The negotiation reads a query too (pretty=): such a GET's form is not
  // known by its headers alone.
  if (!req.raw_query.empty()) return make();
  // A request without an Accept header looks up the same entry as one with an empty header.
  // Entries record neither scope nor resource, so one KeptForms object must be used for a single
  // scope and resource.
  auto it = req.msg.find(base::http::bh::field::accept);
  std::string_view accept;
  if (it != req.msg.end()) accept = std::string_view(it->value().data(), it->value().size());
  const bool pretty_agent = negotiation::IsPrettyPrint(req);
  {
    base::ReaderLock l(mu_);
    for (const Entry& e : entries_) {
      if (e.pretty_agent == pretty_agent && e.accept == accept) return e.form;
    }
  }
  // Negotiation runs with no lock held. Another thread may add the same entry meanwhile, so the
  // list is searched again under the writer lock and the entry found there wins.
  std::shared_ptr<const KeptForm> form = make();
  base::WriterLock l(mu_);
  for (const Entry& e : entries_) {
    if (e.pretty_agent == pretty_agent && e.accept == accept) return e.form;
  }
  // A null form is stored as well, so a refusal is not negotiated again. Once the list is full, a
  // new form is still returned but not kept, which bounds the memory that varied Accept headers
  // can take.
  if (entries_.size() < kMaxForms) entries_.push_back({std::string(accept), pretty_agent, form});
  return form;
}

base::Result<std::string> KeptObjectBody(const KeptForm& form, const request::RequestInfo& info,
                                         const ScopeNamer& namer, const registry::rest::SharedItem& item) {
  if (!item.Object) return base::Internal("shared get without an object");
  auto encode = [&]() { return Encode(form, info, namer, *item.Object); };
  // Without a place to keep bytes, or with a link that depends on this request, the result is
  // encoded afresh and never stored.
  if (!item.Encodings || LinkTakesRequest(info, *item.Object)) return encode();
  UNICORV_ASSIGN_OR_RETURN(storage::cacher::EncodedBytes bytes, item.Encodings->GetOrEncode(form.interned, encode));
  return *bytes;
}

}  // namespace unicorv::server::endpoints::handlers::internal
