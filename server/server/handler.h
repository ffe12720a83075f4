// The handler of one API server: a filter chain around a director that
// sends each request either to the REST container (API groups, discovery,
// version) or to the path-recording multiplexer (health, index, metrics
// ...). The multiplexer's not-found handler is the next server's director,
// so a request runs the filter chain once, in the outermost server.
//
// Thread safety: entered by every connection thread at once; web services
// and paths may be added while it serves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/mux/pathrecorder.h"
#include "server/server/routes/routes.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::server {

using HandlerChainBuilderFn = std::function<base::http::Handler(base::http::Handler)>;

class APIServerHandler final : public routes::ListedPathProvider {
 public:
  // `not_found` (may be empty) answers what neither the container nor the
  // multiplexer knows.
  APIServerHandler(std::string name, std::shared_ptr<endpoints::request::RequestContextMapper> mapper,
                   std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> serializer,
                   const HandlerChainBuilderFn& builder, base::http::Handler not_found);

  // Runs the full chain.
  void ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const { full_(r, w); }
  // The root paths of the container's web services, sorted, then the
  // multiplexer's listed paths.
  std::vector<std::string> ListedPaths() const override;

  webservice::Container& RESTContainer() { return *container_; }
  mux::PathRecorderMux& NonRESTMux() { return *mux_; }
  // The director alone, without the filter chain.
  const base::http::Handler& Director() const { return director_; }
  const base::http::Handler& FullHandlerChain() const { return full_; }

 private:
  std::string name_;
  std::shared_ptr<webservice::Container> container_;
  std::shared_ptr<mux::PathRecorderMux> mux_;
  base::http::Handler director_;
  base::http::Handler full_;
};

// Whether a web service rooted at `root` claims `path`: "/apis" claims only
// "/apis" and "/apis/"; any other root itself and what lies below it.
bool ServiceClaims(std::string_view root, std::string_view path);

}  // namespace unicorv::server::server
