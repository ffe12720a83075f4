// The type definitions of an OpenAPI document, read off the field tables:
// canonical names for the types a scheme's kinds reach (the package of the
// group version that first reaches a type, the metadata package for the
// shared metadata records) and a schema per record and value type.
//
// Thread safety: read-only after construction.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"
#include "server/server/openapi/builder.h"

namespace unicorv::server::server::openapi {

class CanonicalNames {
 public:
  // Every kind of every scheme, and the types their fields reach.
  explicit CanonicalNames(const std::vector<const machinery::runtime::Scheme*>& schemes);

  // "cvz.internal/corvane/pkg/api/v1.Pod"; for a type no kind reaches,
  // its bare name.
  std::string Name(const machinery::reflect::TypeInfo* t) const;
  // The last segment of the name ("v1.Pod"): the Swagger 1.2 model name.
  std::string ShortName(const machinery::reflect::TypeInfo* t) const;
  // Schemas of every named type, with their references made by `ref`.
  Definitions Build(const ReferenceCallback& ref) const;

 private:
  void Walk(const machinery::reflect::TypeInfo* t, const std::string& package);

  std::map<const machinery::reflect::TypeInfo*, std::string> names_;
  std::map<std::string, const machinery::reflect::TypeInfo*> by_name_;
};

// The package path of a group version's records.
std::string PackageOf(const machinery::runtime::GroupVersion& gv);

}  // namespace unicorv::server::server::openapi
