/*
 * Describes the internal policy records with their JSON names and owns the process-wide policy
 * scheme together with the codec factory built on it. G() creates both on first use with the
 * internal kind registered; further versions are added to that same scheme through PolicyScheme().
 */
#include "pkg/apis/abac/types.h"

#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace unicorv::pkg::apis::abac {

namespace runtime = machinery::runtime;

UNICORV_RECORD(PolicySpec,
    UNICORV_FIELD(User, "user"),
    UNICORV_FIELD(Group, "group"),
    UNICORV_FIELD(Readonly, "readonly"),
    UNICORV_FIELD(APIGroup, "apiGroup"),
    UNICORV_FIELD(Resource, "resource"),
    UNICORV_FIELD(Namespace, "namespace"),
    UNICORV_FIELD(NonResourcePath, "nonResourcePath"))
UNICORV_RECORD(Policy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Spec, "spec"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

namespace {

struct Globals {
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;
  Globals() {
    // The kind is registered before the factory is built, and the factory is given the address of
    // scheme, so both live in one object that stays put.
    base::Status st = AddKnownTypes(&scheme);
    if (!st.ok()) {
      base::LogError("registering the policy kinds: {}", st.message());
      std::abort();
    }
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
  }
};

Globals& G() {
  // Never deleted, so references handed out stay valid even during static destruction.
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

runtime::Scheme& PolicyScheme() { return G().scheme; }
const runtime::serializer::CodecFactory& PolicyCodecs() { return *G().codecs; }

}  // namespace unicorv::pkg::apis::abac
