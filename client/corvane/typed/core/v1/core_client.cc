#include "client/corvane/typed/core/v1/core_client.h"

#include "pkg/api/v1/register.h"

namespace unicorv::client::corvane::typed::core::v1 {

base::Result<std::shared_ptr<CoreV1Client>> CoreV1Client::NewForConfig(const rest::Config& config) {
  UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, api::SchemeGroupVersion()));
  return std::make_shared<CoreV1Client>(std::move(c));
}

}  // namespace unicorv::client::corvane::typed::core::v1
