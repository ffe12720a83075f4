#include "server/registry/rest/meta.h"

#include <chrono>

#include "machinery/api/meta/accessor.h"

namespace unicorv::server::registry::rest {

namespace apierrors = ::unicorv::machinery::api::errors;

MetaAndKind ObjectMetaAndKind(const runtime::ObjectTyper& typer, runtime::Object& obj) {
  MetaAndKind out;
  auto meta = machinery::api::meta::Accessor(obj);
  if (!meta.ok()) {
    out.err = apierrors::ToError(apierrors::NewInternalError(meta.status()));
    return out;
  }
  auto kinds = typer.ObjectKinds(obj);
  if (!kinds.ok()) {
    out.err = apierrors::ToError(apierrors::NewInternalError(kinds.status()));
    return out;
  }
  if (kinds->kinds.empty()) {
    out.err = apierrors::ToError(apierrors::NewInternalError(base::Internal("no kind is registered for " + obj.TypeName())));
    return out;
  }
  out.meta = *meta;
  out.kind = kinds->kinds.front();
  return out;
}

metav1::Time Now(const Context& ctx) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.Clock().Now().time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

}  // namespace unicorv::server::registry::rest
