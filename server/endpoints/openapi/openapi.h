// Names in the OpenAPI document: operation ids and tags from a route's
// operation name and path (unique across groups and versions), and
// definition names with the group, version and kind a definition describes.
//
// Thread safety: read-only after construction.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/value.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::server::endpoints::openapi {

// Letters, "_" and (not first) digits kept, each dropped character making
// the next kept one upper case; `capitalize` upper-cases the first.
std::string ToValidOperationID(std::string_view s, bool capitalize);

struct OperationIDAndTags {
  std::string id;
  std::vector<std::string> tags;
};
// "listNamespacedPod" on "/api/v1/namespaces/{namespace}/pods" gives
// listCoreV1NamespacedPod, tagged core_v1. Fails for an operation name that
// starts with no known verb.
base::Result<OperationIDAndTags> GetOperationIDAndTags(std::string_view operation, std::string_view path);

// The canonical name of a type ("path/of/package.Kind").
using CanonicalName = std::function<std::string(const machinery::reflect::TypeInfo*)>;

class DefinitionNamer {
 public:
  // Every kind the scheme knows, under its type's canonical name.
  DefinitionNamer(const machinery::runtime::Scheme& scheme, CanonicalName canonical);

  struct Definition {
    std::string name;
    // "x-corvane-group-version-kind": the kinds, sorted by group, version, kind.
    std::optional<machinery::reflect::Value> extensions;
  };
  Definition GetDefinitionName(std::string_view name) const;

 private:
  std::map<std::string, std::vector<machinery::runtime::GroupVersionKind>, std::less<>> kinds_;
};

}  // namespace unicorv::server::endpoints::openapi
