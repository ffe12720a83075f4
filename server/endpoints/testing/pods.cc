/*
 * Builds the pieces a handler test needs: a route scope over the core scheme, a storage that makes
 * pods, sample pods and parsed requests. PodScope also installs the core API.
 */
#include "server/endpoints/testing/pods.h"

#include "pkg/api/install/install.h"
#include "pkg/api/register.h"

namespace unicorv::server::endpoints::testing {

namespace api = pkg::api;

handlers::RequestScope PodScope() {
  // Comes first, so the API is installed before the codecs and scheme are taken below.
  api::install::InstallDefault();
  handlers::RequestScope s;
  // Parses the request anew on each call, so no context has to be stored beforehand.
  s.GetContext = [](const base::http::ServerRequest& req) {
    auto info = std::make_shared<request::RequestInfo>();
    (void)request::RequestInfoFactory{}.NewRequestInfo(req, *info);
    return request::WithRequestInfo(request::Context(), info);
  };
  auto namer = std::make_shared<handlers::ContextBasedNaming>();
  // Naming and handlers share one way to get the context, and so agree on namespace and name.
  namer->GetContext = s.GetContext;
  namer->SelfLinkPathPrefix = "/api/v1/namespaces/";
  s.Namer = namer;
  // The codecs live for the process.
  s.Serializer = std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(
      std::shared_ptr<void>(), &api::Codecs());
  s.ParameterCodec = &api::ParameterCodec();
  const auto& scheme = api::Scheme();
  s.Creater = &scheme;
  s.Convertor = &scheme;
  s.Defaulter = &scheme;
  s.Copier = &scheme;
  s.Typer = &scheme;
  s.UnsafeConvertor = &scheme;
  s.Resource = {"", "v1", "pods"};
  s.Kind = {"", "v1", "Pod"};
  return s;
}

// The two factories give the storage an empty Pod and an empty PodList, which is all that ties it
// to pods.
std::shared_ptr<FakeStorage> PodStorage() {
  return std::make_shared<FakeStorage>(
      machinery::api::errors::QualifiedResource{"", "pods"},
      [] { return std::make_shared<machinery::runtime::Object>(machinery::runtime::Object::From(api::Pod{})); },
      [] { return std::make_shared<machinery::runtime::Object>(machinery::runtime::Object::From(api::PodList{})); });
}

ObjectPtr MakePod(const std::string& name, const std::string& ns) {
  api::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Namespace = ns;
  api::Container c;
  c.Name = "c";
  c.Image = "busybox";
  p.Spec.Containers.push_back(c);
  return std::make_shared<machinery::runtime::Object>(machinery::runtime::Object::From(std::move(p)));
}

base::http::ServerRequest MakeRequest(const Req& r) {
  base::http::Request msg;
  msg.method_string(r.method);
  msg.target(r.target);
  msg.body() = r.body;
  // An empty field leaves the header out altogether, which lets a test cover a request without it.
  if (!r.content_type.empty()) msg.set(base::http::bh::field::content_type, r.content_type);
  if (!r.accept.empty()) msg.set(base::http::bh::field::accept, r.accept);
  // Must follow the body, since the payload headers are worked out from its size.
  msg.prepare_payload();
  return std::move(base::http::MakeServerRequest(std::move(msg))).value();
}

}  // namespace unicorv::server::endpoints::testing
