#include "pkg/registry/core/endpoint/strategy.h"

#include <utility>

#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/endpoints.h"

namespace unicorv::pkg::registry::core::endpoint {

rest::FieldErrorList EndpointsStrategy::ValidateNew(const rest::Context&, api::Endpoints& ep) const {
  return api::validation::ValidateEndpoints(ep);
}

rest::FieldErrorList EndpointsStrategy::ValidateChange(const rest::Context&, api::Endpoints& ep,
                                                       api::Endpoints& old) const {
  // The new object is judged before the update check writes into it; two
  // arguments of one call have no set order.
  auto errs = api::validation::ValidateEndpoints(ep);
  return corestore::Join(std::move(errs), api::validation::ValidateEndpointsUpdate(ep, old));
}

void EndpointsStrategy::Canonical(api::Endpoints& ep) const { ep.Subsets = api::helper::RepackSubsets(ep.Subsets); }

std::shared_ptr<const EndpointsStrategy> Strategy() {
  static const auto s = std::make_shared<const EndpointsStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return [](machinery::runtime::Object& obj) -> base::Result<server::storage::Attrs> {
    if (obj.As<api::Endpoints>() == nullptr) return base::InvalidArgument("invalid object type " + obj.TypeName());
    return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::Endpoints>{""})(obj);
  };
}

}  // namespace unicorv::pkg::registry::core::endpoint
