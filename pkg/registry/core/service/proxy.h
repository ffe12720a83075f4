// "services/proxy": a request forwarded to a ready endpoint of the service,
// the rest of the path after "proxy" as the target path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/registry/core/pod/rest/subresources.h"
#include "pkg/registry/core/service/rest.h"

namespace unicorv::pkg::registry::core::service {

class ProxyREST final : public rest::Connecter {
 public:
  ProxyREST(std::shared_ptr<const rest::Redirector> services, pod::rest::ProxyHandlerFactory proxy)
      : services_(std::move(services)), proxy_(std::move(proxy)) {}
  rest::ObjectPtr New() const override;
  std::pair<base::http::Handler, rest::Error> Connect(const rest::Context& ctx, const std::string& id,
                                                      const rest::ObjectPtr& options,
                                                      std::shared_ptr<rest::Responder> responder) const override;
  std::vector<std::string> ConnectMethods() const override {
    return {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  }
  rest::OptionsSpec NewConnectOptions() const override;

 private:
  std::shared_ptr<const rest::Redirector> services_;
  pod::rest::ProxyHandlerFactory proxy_;
};

}  // namespace unicorv::pkg::registry::core::service
