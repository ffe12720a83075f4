#include "server/admission/errors.h"

#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::server::admission {

namespace apierrors = machinery::api::errors;
namespace utilerrors = machinery::util::errors;

Error NewForbidden(const Attributes& a, const Error& err) {
  if (apierrors::IsForbidden(err)) return err;
  // Without an object (a delete, a connect) the request's own name is the
  // one refused.
  std::string name = a.GetName().empty() ? "Unknown" : a.GetName();
  if (const auto& obj = a.GetObject()) {
    name = "Unknown";
    auto meta = machinery::api::meta::Accessor(*obj);
    if (!meta.ok()) {
      return apierrors::ToError(apierrors::NewInternalError(utilerrors::NewAggregate({err, Error(meta.status())})));
    }
    if (!(*meta)->Name.empty()) {
      name = (*meta)->Name;
    } else if (!(*meta)->GenerateName.empty()) {
      name = (*meta)->GenerateName;
    }
  }
  const auto& r = a.GetResource();
  return apierrors::ToError(apierrors::NewForbidden({r.Group, r.Resource}, name, err));
}

}  // namespace unicorv::server::admission
