// The installer: one API group version, a set of REST storages keyed by
// resource path ("pods", "pods/status"), becomes one web service of the
// REST container rooted at {root}/{group}/{version}, with a route per
// action each storage offers (found by asking which storage interfaces it
// implements) and the version's resource list at the root.
//
//   endpoints::APIGroupVersion gv{...};
//   if (auto err = gv.InstallREST(container)) ...
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/api/meta/restmapper.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/admission/interfaces.h"
#include "server/endpoints/discovery/discovery.h"
#include "server/endpoints/handlers/rest.h"
#include "server/endpoints/request/mapper.h"
#include "server/registry/rest/rest.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::endpoints {

namespace runtime = machinery::runtime;
namespace metav1 = machinery::apis::meta::v1;
namespace webservice = ::unicorv::server::server::webservice;
using Error = machinery::util::errors::Error;

// The documentation texts of an option record's members, by JSON name, for
// the query parameters the routes document; nullptr when the record has none.
using OptionDocsFunc =
    std::function<const std::map<std::string, std::string>*(const machinery::reflect::TypeInfo* options)>;

// Everything needed to serve one group version. The objects it points to
// must outlive the routes.
struct APIGroupVersion {
  std::map<std::string, std::shared_ptr<registry::rest::Storage>> Storage;
  std::string Root;  // "/api", "/apis"
  runtime::GroupVersion GroupVersion;
  std::optional<runtime::GroupVersion> OptionsExternalVersion;
  std::optional<runtime::GroupVersion> MetaGroupVersion;  // absent: meta.cvz.internal/v1
  std::shared_ptr<const machinery::api::meta::RESTMapper> Mapper;
  std::shared_ptr<const runtime::serializer::NegotiatedSerializer> Serializer;
  const runtime::ParameterCodec* ParameterCodec = nullptr;
  const runtime::ObjectTyper* Typer = nullptr;
  const runtime::ObjectCreater* Creater = nullptr;
  const runtime::ObjectConvertor* Convertor = nullptr;
  const runtime::ObjectCopier* Copier = nullptr;
  const runtime::ObjectDefaulter* Defaulter = nullptr;
  const runtime::ObjectConvertor* UnsafeConvertor = nullptr;
  std::shared_ptr<admission::Interface> Admit;  // may be null
  std::shared_ptr<request::RequestContextMapper> Context;
  base::clock::Duration MinRequestTimeout{0};
  // Kinds to register paths as instead of their storage's kind ("deployments/scale").
  std::map<std::string, runtime::GroupVersionKind> SubresourceGroupVersionKind;
  std::shared_ptr<const discovery::APIResourceLister> ResourceLister;  // null: what Install finds
  // The handler of the deprecated proxy/ routes of redirectable resources;
  // without one they get no proxy routes.
  base::http::Handler ProxyHandler;
  // Where the query parameters' descriptions come from; without one they
  // are empty.
  OptionDocsFunc OptionDocs;
  // Request bodies past this are answered 413.
  size_t MaxRequestBodyBytes = handlers::kDefaultMaxRequestBodyBytes;
  // Cross-site origins whose WebSocket upgrades are taken (the request's own
  // host always is).
  std::vector<std::string> AllowedWebSocketOrigins;
  base::clock::Clock* Clock = nullptr;  // time-outs of storage calls; null: real

  // Adds the group version's web service to `container`; the aggregate of
  // the paths that could not be registered (the others are installed).
  Error InstallREST(webservice::Container& container) const;
  // Adds the paths and another resource list to the container's service
  // already rooted at this group version (a 500 status error when there is
  // none, and nothing changes); the aggregate of the paths not registered.
  Error UpdateREST(webservice::Container& container) const;
};

struct Installed {
  std::shared_ptr<webservice::WebService> service;
  std::vector<metav1::APIResource> resources;  // in path order
  std::vector<Error> errors;
};
// The web service of `gv` with every path's routes (no discovery route yet).
Installed Install(const APIGroupVersion& gv);

// A storage path as (resource, subresource): "pods" gives ("pods", ""),
// "pods/status" ("pods", "status"); any other number of segments is refused.
base::Result<std::pair<std::string, std::string>> SplitSubresource(std::string_view path);

// Whether the character, lower-cased, is one of a, e, i, o, u.
bool IsVowel(char c);
// " a ", " an " (a noun starting with a vowel) or, for a plural-looking
// noun, " " (the spacing alone).
std::string ArticleForNoun(std::string_view noun, std::string_view spacing);

}  // namespace unicorv::server::endpoints
