#include "server/registry/rest/create.h"

#include "machinery/api/errors/errors.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/uuid/uuid.h"
#include "server/registry/rest/meta.h"

namespace unicorv::server::registry::rest {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace validation = ::unicorv::machinery::api::validation;
namespace field = ::unicorv::machinery::util::validation::field;

void FillObjectMetaSystemFields(const Context& ctx, metav1::ObjectMeta& meta) {
  meta.CreationTimestamp = Now(ctx);
  meta.UID = ctx.UID() ? *ctx.UID() : machinery::util::uuid::NewUUID();
  meta.SelfLink.clear();
}

bool ValidNamespace(const Context& ctx, metav1::ObjectMeta& meta) {
  const auto& ns = ctx.Namespace();
  if (meta.Namespace.empty()) meta.Namespace = ns ? *ns : std::string();
  return ns && *ns == meta.Namespace;
}

Error BeforeCreate(const RESTCreateStrategy& strategy, const Context& ctx, runtime::Object& obj) {
  MetaAndKind mk = ObjectMetaAndKind(strategy, obj);
  if (mk.err) return mk.err;
  metav1::ObjectMeta& meta = *mk.meta;
  if (strategy.NamespaceScoped()) {
    if (!ValidNamespace(ctx, meta)) return apierrors::ToError(apierrors::NewBadRequest(kNamespaceMismatch));
  } else {
    meta.Namespace.clear();
  }
  meta.DeletionTimestamp.reset();
  meta.DeletionGracePeriodSeconds.reset();
  strategy.PrepareForCreate(ctx, obj);
  FillObjectMetaSystemFields(ctx, meta);
  if (!meta.GenerateName.empty() && meta.Name.empty()) meta.Name = strategy.GenerateName(meta.GenerateName);
  meta.ClusterName.clear();

  field::ErrorList errs = strategy.Validate(ctx, obj);
  if (!errs.empty()) return apierrors::ToError(apierrors::NewInvalid(QualifiedKind(mk.kind), meta.Name, errs));
  errs = validation::ValidateObjectMeta(meta, strategy.NamespaceScoped(), validation::ValidatePathSegmentName,
                                        field::NewPath("metadata"));
  if (!errs.empty()) return apierrors::ToError(apierrors::NewInvalid(QualifiedKind(mk.kind), meta.Name, errs));
  strategy.Canonicalize(obj);
  return {};
}

Error CheckGeneratedNameError(const RESTCreateStrategy& strategy, const Error& err, runtime::Object& obj) {
  if (!apierrors::IsAlreadyExists(err)) return err;
  MetaAndKind mk = ObjectMetaAndKind(strategy, obj);
  if (mk.err) return mk.err;
  if (mk.meta->GenerateName.empty()) return err;
  return apierrors::ToError(apierrors::NewServerTimeoutForKind(QualifiedKind(mk.kind), "POST", 0));
}

}  // namespace unicorv::server::registry::rest
