/*
 * Turns a plugin's refusal into an API status error that names the refused object. NewForbidden
 * gets the name from ExtractResourceName and keeps the plugin's error as the cause.
 */
#include "server/admission/errors.h"

#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::server::admission {

namespace apierrors = machinery::api::errors;
namespace utilerrors = machinery::util::errors;

base::Result<std::string> ExtractResourceName(const Attributes& a) {
  // Without an object (a delete, a connect) the request's own name is the
  // one refused.
  const auto& obj = a.GetObject();
  if (!obj) return a.GetName().empty() ? std::string("Unknown") : a.GetName();
  auto meta = machinery::api::meta::Accessor(*obj);
  if (!meta.ok()) return meta.status();
  if (!(*meta)->Name.empty()) return (*meta)->Name;
  // A create with the generate-name prefix "web-" and no name yet is reported as "web-".
  if (!(*meta)->GenerateName.empty()) return (*meta)->GenerateName;
  return std::string("Unknown");
}

Error NewForbidden(const Attributes& a, const Error& err) {
  if (apierrors::IsForbidden(err)) return err;
  auto name = ExtractResourceName(a);
  if (!name.ok()) {
    // Both errors go into the aggregate, so the plugin's reason is not lost behind the metadata
    // failure.
    return apierrors::ToError(apierrors::NewInternalError(utilerrors::NewAggregate({err, Error(name.status())})));
  }
  const auto& r = a.GetResource();
  return apierrors::ToError(apierrors::NewForbidden({r.Group, r.Resource}, *name, err));
}

}  // namespace unicorv::server::admission
