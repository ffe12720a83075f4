#include "aggregator/apiserver/openapi.h"

#include "aggregator/apiserver/handler_proxy.h"

namespace unicorv::aggregator::apiserver {

OpenAPIAggregator::OpenAPIAggregator(std::shared_ptr<::unicorv::server::server::GenericAPIServer> server,
                                     std::shared_ptr<const ::unicorv::server::server::DelegationTarget> delegate,
                                     base::http::ClientOptions transport)
    : server_(std::move(server)), delegate_(std::move(delegate)), transport_(std::move(transport)) {}

void OpenAPIAggregator::AddPending(const std::string& name, std::shared_ptr<const ProxyHandler> handler) {
  base::MutexLock l(mu_);
  pending_[name] = Pending{std::move(handler), 0};
}

void OpenAPIAggregator::Remove(const std::string& name) {
  {
    base::MutexLock l(mu_);
    pending_.erase(name);
    loaded_.erase(name);
  }
  (void)Rebuild();
}

bool OpenAPIAggregator::TryLoading(const std::string&, const std::vector<std::string>&,
                                   const std::map<std::string, std::vector<std::string>>&) {
  return false;
}

std::string OpenAPIAggregator::Document() const {
  base::MutexLock l(mu_);
  return document_;
}

base::Status OpenAPIAggregator::Rebuild() { return base::OkStatus(); }

}  // namespace unicorv::aggregator::apiserver
