/*
 * Supplies the secret-specific rules that the generic store is configured with: validation on
 * create and update, the export check, and the attributes used for selection. The strategy and the
 * attribute spec are function-local statics, built on first use and shared afterwards, and
 * GetAttrs wraps that same spec as an attribute function.
 */
#include "pkg/registry/core/secret/strategy.h"

#include "machinery/api/errors/errors.h"
#include "pkg/api/validation/secrets.h"

namespace unicorv::pkg::registry::core::secret {

namespace field = ::unicorv::machinery::util::validation::field;
namespace apierrors = ::unicorv::machinery::api::errors;

rest::FieldErrorList SecretStrategy::ValidateNew(const rest::Context&, api::Secret& s) const {
  return api::validation::ValidateSecret(s);
}

rest::FieldErrorList SecretStrategy::ValidateChange(const rest::Context&, api::Secret& s, api::Secret& old) const {
  return api::validation::ValidateSecretUpdate(s, old);
}

rest::Error SecretStrategy::Export(const rest::Context&, machinery::runtime::Object& obj, bool exact) const {
  const api::Secret* s = obj.As<api::Secret>();
  // A null cast means `obj` holds some other type, so this must return before any field is read.
  if (s == nullptr) return base::InvalidArgument("unexpected object: " + obj.TypeName());
  if (exact) return {};
  auto uid = s->ObjectMeta.Annotations.find(api::kServiceAccountUIDKey);
  // Either sign is enough: an Opaque secret whose UID annotation is "x" counts as a token secret,
  // while one whose annotation is "" does not.
  const bool token = s->Type == api::kSecretTypeServiceAccountToken ||
                     (uid != s->ObjectMeta.Annotations.end() && !uid->second.empty());
  if (!token) return {};
  return apierrors::ToError(apierrors::NewInvalid(
      {"", "Secret"}, s->ObjectMeta.Name,
      {field::Invalid(field::NewPath("type"), s->Type, "can not export service account secrets")}));
}

std::shared_ptr<const SecretStrategy> Strategy() {
  static const auto s = std::make_shared<const SecretStrategy>();
  return s;
}

const server::registry::corestore::AttrSpec<api::Secret>& Attrs() {
  static const server::registry::corestore::AttrSpec<api::Secret> spec{
      "not a secret", true, [](const api::Secret& s) {
        // Publishing Type under "type" is what lets a field selector such as type=Opaque match.
        return machinery::fields::Set{{"type", s.Type}};
      }};
  return spec;
}

server::storage::AttrFunc GetAttrs() { return server::registry::corestore::MakeAttrFunc(Attrs()); }

}  // namespace unicorv::pkg::registry::core::secret
