#include "server/registry/rest/rest.h"

#include "machinery/reflect/type.h"

namespace unicorv::server::registry::rest {

UNICORV_RECORD(ConnectRequest, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Options, "options"),
               UNICORV_FIELD(ResourcePath, "resourcePath"))

DeleteResult GracefulDeleteAdapter::Delete(const Context& ctx, const std::string& name,
                                           const metav1::DeleteOptions*) const {
  auto [obj, err] = deleter_->Delete(ctx, name);
  return {std::move(obj), true, std::move(err)};
}

}  // namespace unicorv::server::registry::rest
