/*
 * Routes a request in stages: discovery paths by their number of parts, resource requests through
 * a lookup of their definition, and the rest to the delegate or an error answer. A matched request
 * runs one of the verb handlers that Build ties to the definition's storage, naming and codecs.
 * The built results sit in a map published through an atomic pointer: requests read the current
 * map without the build mutex, and a new entry goes into a copy that replaces it. The request
 * context and its request info must be in place before ServeHTTP runs.
 */
#include "extensions-server/apiserver/customresource_handler.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/strings/quote.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/apiserver/scheme.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/register.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/registry/rest/names.h"

namespace unicorv::extensions_server::apiserver {

namespace handlers = ::unicorv::server::endpoints::handlers;
namespace request = ::unicorv::server::endpoints::request;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace customresource = ::unicorv::extensions_server::registry::customresource;

namespace {

constexpr auto kMinRequestTimeout = std::chrono::seconds(60);

void NotFound(base::http::ResponseWriter& w) { (void)w.Send(base::http::PlainError(404, "404 page not found")); }

// Allocated once and not destroyed, so the pointers that the request scopes keep to it stay valid
// through process exit.
const CustomResourceConverter& Converter() {
  static const auto* c = new CustomResourceConverter();
  return *c;
}

}  // namespace

// An empty delegate is replaced by a plain 404, so ServeHTTP can call it unchecked. The storage
// map starts out empty rather than null because GetServingInfoFor dereferences it at once.
CRDHandler::CRDHandler(std::shared_ptr<VersionDiscoveryHandler> versions, std::shared_ptr<GroupDiscoveryHandler> groups,
                       std::shared_ptr<request::RequestContextMapper> mapper, CRDLister lister,
                       base::http::Handler delegate, std::shared_ptr<const CRDRESTOptionsGetter> getter,
                       std::shared_ptr<::unicorv::server::admission::Interface> admission)
    : versions_(std::move(versions)),
      groups_(std::move(groups)),
      mapper_(std::move(mapper)),
      lister_(std::move(lister)),
      delegate_(delegate ? std::move(delegate) : base::http::Handler([](auto&, auto& w) { NotFound(w); })),
      getter_(std::move(getter)),
      admission_(std::move(admission)),
      serializer_(std::make_shared<UnstructuredNegotiatedSerializer>()),
      storage_(std::make_shared<const StorageMap>()) {}

void CRDHandler::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const {
  auto ctx = mapper_->Get(req);
  // A missing context or request info means the handler chain was put together wrongly, not that
  // the request is bad, so both throw instead of answering.
  if (!ctx) throw std::logic_error("missing context");
  const auto& info = ctx->Info();
  if (!info) throw std::logic_error("missing requestInfo");

  if (!info->IsResourceRequest) {
    // "/apis/ex.test/v1" has three parts and asks for a version's resource list, "/apis/ex.test"
    // has two and asks for the group document; a bare "/apis" has one and falls to the delegate.
    const size_t n = SplitPath(info->Path).size();
    if (n == 3) return versions_->ServeHTTP(req, w);
    if (n == 2) return groups_->ServeHTTP(req, w);
    return delegate_(req, w);
  }

  // Definitions are looked up by name, plural then group: resource "widgets" in group "ex.test"
  // gives "widgets.ex.test".
  auto [crd, err] = lister_.Get(info->Resource + "." + info->APIGroup);
  if (err) {
    // An unknown definition only means that the resource may belong to the delegate; another
    // lister error is a real failure and answers 500.
    if (apierrors::IsNotFound(err)) return delegate_(req, w);
    (void)w.Send(base::http::PlainError(500, err.Text()));
    return;
  }
  if (crd->Spec.Version != info->APIVersion) return delegate_(req, w);
  if (!api::IsCRDConditionTrue(*crd, api::kEstablished)) return delegate_(req, w);
  // From here on the resource is known to be ours, so failures are answered directly and no longer
  // passed to the delegate.
  if (!info->Subresource.empty()) return NotFound(w);

  const bool terminating = api::IsCRDConditionTrue(*crd, api::kTerminating);
  // The local shared pointer keeps the storage and handlers alive until the request is done.
  auto serving = GetServingInfoFor(*crd);
  const std::string& verb = info->Verb;
  auto it = serving->Verbs.find(verb);
  if (it == serving->Verbs.end()) {
    (void)w.Send(base::http::PlainError(405, fmt::format("unhandled verb {}", base::strings::Quote(verb))));
    return;
  }
  // Reads and deletes still pass, so that the remaining objects can be cleaned up while no new
  // ones appear.
  if (terminating && (verb == "create" || verb == "update" || verb == "patch")) {
    (void)w.Send(base::http::PlainError(405, verb + " not allowed while CustomResourceDefinition is terminating"));
    return;
  }
  if (verb == "patch") {
    // A strategic merge needs the typed form of the whole document, which a
    // custom resource does not have: it would drop the members it cannot see.
    auto ct = req.msg[base::http::bh::field::content_type];
    // A prefix match, so a content type with parameters, such as "; charset=utf-8", is refused
    // too.
    if (std::string_view(ct.data(), ct.size()).starts_with("application/strategic-merge-patch+json")) {
      (void)w.Send(base::http::PlainError(415, "the body of the request was in an unknown format - accepted media "
                                               "types include: application/json-patch+json, "
                                               "application/merge-patch+json"));
      return;
    }
  }
  it->second(req, w);
}

std::shared_ptr<const CRDInfo> CRDHandler::GetServingInfoFor(const api::CustomResourceDefinition& crd) const {
  const std::string& uid = crd.ObjectMeta.UID;
  {
    // Fast path: the loaded pointer keeps this map alive during the lookup even if another thread
    // publishes a newer one meanwhile.
    auto current = storage_.load();
    if (auto it = current->find(uid); it != current->end()) return it->second;
  }
  base::MutexLock l(build_mu_);
  auto current = storage_.load();
  // Looked up again under the lock, because another thread may have built the entry between the
  // first look and the lock. Without this, one UID could get two storages.
  if (auto it = current->find(uid); it != current->end()) return it->second;
  auto info = Build(crd);
  // The published map is const and may be in use by readers, so the entry is added to a copy, and
  // the store below makes it visible in one step.
  auto next = std::make_shared<StorageMap>(*current);
  (*next)[uid] = info;
  storage_.store(std::move(next));
  return info;
}

std::shared_ptr<const CRDInfo> CRDHandler::Build(const api::CustomResourceDefinition& crd) const {
  const auto& spec = crd.Spec;
  const bool namespaced = spec.Scope == api::kNamespaceScoped;
  auto info = std::make_shared<CRDInfo>();
  // Both live on the heap and are owned by the info, so the raw pointers given to the strategy and
  // the scope below hold as long as the info does.
  info->Typer = std::make_unique<UnstructuredObjectTyper>(&Scheme());
  info->Defaulter = std::make_unique<UnstructuredDefaulter>(&Scheme());

  customresource::CustomResourceValidator validator{namespaced, {spec.Group, spec.Version, spec.Names.Kind}};
  auto strategy = std::make_shared<const customresource::CustomResourceDefinitionStorageStrategy>(
      info->Typer.get(), namespaced, validator);
  info->Storage = customresource::NewREST({spec.Group, spec.Names.Plural}, {spec.Group, spec.Version, spec.Names.ListKind},
                                          &copier_, strategy, getter_);

  // Start of the self links: "/apis/ex.test/v1/widgets/" for a cluster scoped resource,
  // "/apis/ex.test/v1/namespaces/" for a namespaced one, where namespace and plural are still to
  // follow.
  std::string prefix;
  if (spec.Scope == api::kClusterScoped) {
    prefix = "/apis/" + spec.Group + "/" + spec.Version + "/" + spec.Names.Plural + "/";
  } else if (namespaced) {
    prefix = "/apis/" + spec.Group + "/" + spec.Version + "/namespaces/";
  }
  auto mapper = mapper_;
  // Captures the mapper by value, so the function shares ownership of it. A request without a
  // context gets an empty one.
  handlers::ContextFunc context = [mapper](const base::http::ServerRequest& req) {
    auto c = mapper->Get(req);
    return c ? *c : request::Context();
  };
  auto namer = std::make_shared<handlers::ContextBasedNaming>();
  namer->GetContext = context;
  namer->ClusterScoped = spec.Scope == api::kClusterScoped;
  namer->SelfLinkPathPrefix = prefix;

  handlers::RequestScope& s = info->Scope;
  s.Namer = namer;
  s.GetContext = context;
  s.Serializer = serializer_;
  s.ParameterCodec = &machinery::apis::meta::v1::ParameterCodec();
  // The creator and the copier are members of this CRDHandler, so it must outlive the infos it
  // hands out.
  s.Creater = &creator_;
  s.Convertor = &Converter();
  s.Defaulter = info->Defaulter.get();
  s.Copier = &copier_;
  s.Typer = info->Typer.get();
  s.UnsafeConvertor = &Converter();
  s.Resource = {spec.Group, spec.Version, spec.Names.Plural};
  s.Kind = {spec.Group, spec.Version, spec.Names.Kind};
  s.MetaGroupVersion = {"meta.cvz.internal", "v1"};

  const auto& st = info->Storage;
  const auto* typer = info->Typer.get();
  // Made last, since the handlers take the scope and it has to be filled in by then. The keys are
  // the request verbs that ServeHTTP looks up; list and watch share one handler kind and differ in
  // the flag.
  info->Verbs = {
      {"get", handlers::GetResource(st, st, s)},
      {"list", handlers::ListResource(st, st, s, false, kMinRequestTimeout)},
      {"watch", handlers::ListResource(st, st, s, true, kMinRequestTimeout)},
      {"create", handlers::CreateResource(st, s, typer, admission_)},
      {"update", handlers::UpdateResource(st, s, typer, admission_)},
      {"patch", handlers::PatchResource(st, s, admission_, &Converter())},
      {"delete", handlers::DeleteResource(st, true, s, admission_)},
      {"deletecollection", handlers::DeleteCollection(st, true, s, admission_)},
  };
  return info;
}

}  // namespace unicorv::extensions_server::apiserver
