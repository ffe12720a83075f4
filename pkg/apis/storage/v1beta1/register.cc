/*
 * Registers the storage kinds under v1beta1 through the shared AddVersionTo. AddToScheme runs that
 * step from a builder, which also holds a defaults step that succeeds without touching the scheme.
 */
#include "pkg/apis/storage/v1beta1/register.h"

namespace unicorv::pkg::apis::storage::v1beta1 {

namespace runtime = machinery::runtime;

base::Status AddKnownTypes(runtime::Scheme* scheme) { return AddVersionTo(scheme, SchemeGroupVersion()); }
base::Status RegisterDefaults(runtime::Scheme*) { return base::OkStatus(); }

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, RegisterDefaults});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::storage::v1beta1
