/*
 * Builds one director closure that reads the body, offers the request to the REST container and
 * falls back to the multiplexer, then hands that closure to the filter chain builder. The closure
 * shares ownership of the container and the multiplexer and holds its own copy of the name, so it
 * never refers back to the handler object. ServiceClaims picks the side by path alone, and
 * ServiceError turns the container's own failures into JSON.
 */
#include "server/server/handler.h"

#include <algorithm>

#include "base/http/body.h"
#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace errors = machinery::api::errors;

// A route-selection failure of the container as a Status object.
void ServiceError(int code, const std::string& message, http::ServerRequest& r, http::ResponseWriter& w) {
  // Codes other than 404 and 405 keep the container's text.
  std::string msg = message;
  if (code == 404) msg = "the server could not find the requested resource";
  if (code == 405) msg = "the server does not allow this method on the requested resource";
  auto err = errors::NewGenericServerResponse(code, std::string(r.msg.method_string()), {}, "", msg, 0, false);
  auto status = err->Status();
  auto json = machinery::reflect::ToJson(status);
  http::Response res{static_cast<http::bh::status>(code), 11};
  res.set(http::bh::field::content_type, "application/json");
  // If the status can't be serialized, the client still gets the right code and a parsable, empty
  // JSON object.
  res.body() = json.ok() ? *json + "\n" : std::string("{}\n");
  (void)w.Send(std::move(res));
}

}  // namespace

bool ServiceClaims(std::string_view root, std::string_view path) {
  // The prefix rule below would also give this root "/apis/apps/v1", so it has to be matched
  // exactly first.
  if (root == "/apis") return path == "/apis" || path == "/apis/";
  // The prefix rule would fail here: for "/version" the byte after "/" is 'v', not a slash.
  if (root == "/") return true;
  if (!path.starts_with(root)) return false;
  // The slash test keeps "/api" from claiming "/apis", while "/api" and "/api/v1" still match.
  return path.size() == root.size() || path[root.size()] == '/';
}

APIServerHandler::APIServerHandler(std::string name, std::shared_ptr<endpoints::request::RequestContextMapper>,
                                   std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>,
                                   const HandlerChainBuilderFn& builder, http::Handler not_found)
    : name_(std::move(name)),
      container_(std::make_shared<webservice::Container>()),
      mux_(std::make_shared<mux::PathRecorderMux>(name_)) {
  if (not_found) mux_->NotFoundHandler(std::move(not_found));
  container_->ServiceErrorHandler(ServiceError);
  webservice::Container::ClaimFn claims = [name = name_](const std::string& root, const http::ServerRequest& r) {
    if (!ServiceClaims(root, r.path)) return false;
    UNICORV_V(5)("{}: {} {} satisfied by the REST container at {}", name, std::string(r.msg.method_string()), r.path,
                 root);
    return true;
  };
  director_ = [name = name_, container = container_, m = mux_, claims = std::move(claims)](http::ServerRequest& r,
                                                                                           http::ResponseWriter& w) {
    // The body is read here, below the filters: a request that is refused
    // on its header (authentication, authorization) never costs its body.
    if (!http::ReadBody(r, w)) return;
    if (container->DispatchIfClaimed(claims, r, w)) return;
    UNICORV_V(5)("{}: {} {} satisfied by the non-REST multiplexer", name, std::string(r.msg.method_string()), r.path);
    m->ServeHTTP(r, w);
  };
  // Without a builder the full handler is the bare director, with no filters.
  full_ = builder ? builder(director_) : director_;
}

std::vector<std::string> APIServerHandler::ListedPaths() const {
  std::vector<std::string> roots;
  for (const auto& ws : container_->RegisteredWebServices()) roots.push_back(ws->RootPath());
  // Sorted before the multiplexer's paths are appended, because those keep the order they arrive
  // in.
  std::sort(roots.begin(), roots.end());
  for (auto& p : mux_->ListedPaths()) roots.push_back(std::move(p));
  return roots;
}

}  // namespace unicorv::server::server
