// REST mappers: the translation between kinds (GroupVersionKind, the record
// type's name) and REST resources (GroupVersionResource, the lower-case plural
// path segment), with each kind's scope and its group version's convertor and
// metadata accessor.
//
// A partial resource may leave group, version or both empty (empty matches
// any); its resource may be singular or plural, in any letter case. Lists come
// back most preferred first. Failures carry typed errors (NoResourceMatchError,
// NoKindMatchError, AmbiguousResourceError, AmbiguousKindError) that
// IsNoMatchError and As<...>() tell apart.
//
// Thread safety: a mapper is filled on one thread before it is shared and only
// read afterwards; its operations may then run on any number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::machinery::runtime {
class ObjectConvertor;
}  // namespace unicorv::machinery::runtime

namespace unicorv::machinery::api::meta {

namespace schema = ::unicorv::machinery::runtime::schema;
using Error = ::unicorv::machinery::util::errors::Error;

class MetadataAccessor;

// A value beside an error: on failure `error` is set and `value` holds what the
// operation promises to return then (empty, or the input for the singularizer).
template <typename T>
struct MapResult {
  T value{};
  Error error;
  bool ok() const { return error.IsNull(); }
};

// "{group version resource}", the record form used in mapper messages.
std::string RecordForm(const schema::GroupVersionResource& r);

class RESTScope {
 public:
  virtual ~RESTScope() = default;
  virtual std::string ArgumentName() const = 0;
  virtual std::string Name() const = 0;  // "namespace" or "root"
  virtual std::string ParamDescription() const = 0;
  virtual std::string ParamName() const = 0;
};

// The two scopes every mapper shares.
const RESTScope* NamespaceScope();
const RESTScope* RootScope();

struct RESTMapping {
  std::string Resource;  // plural, lower case
  schema::GroupVersionKind GroupVersionKind;
  const RESTScope* Scope = nullptr;
  std::shared_ptr<runtime::ObjectConvertor> ObjectConvertor;
  std::shared_ptr<meta::MetadataAccessor> MetadataAccessor;
};

class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  virtual MapResult<schema::GroupVersionKind> KindFor(const schema::GroupVersionResource& resource) const = 0;
  virtual MapResult<std::vector<schema::GroupVersionKind>> KindsFor(
      const schema::GroupVersionResource& resource) const = 0;
  virtual MapResult<RESTMapping> RESTMappingFor(const schema::GroupKind& gk,
                                                const std::vector<std::string>& versions = {}) const = 0;
  virtual MapResult<std::vector<RESTMapping>> RESTMappings(const schema::GroupKind& gk,
                                                           const std::vector<std::string>& versions = {}) const = 0;
  virtual MapResult<schema::GroupVersionResource> ResourceFor(const schema::GroupVersionResource& input) const = 0;
  virtual MapResult<std::string> ResourceSingularizer(const std::string& resource) const = 0;
  virtual MapResult<std::vector<schema::GroupVersionResource>> ResourcesFor(
      const schema::GroupVersionResource& input) const = 0;
  // A debugging text.
  virtual std::string String() const = 0;
};

// Mapping errors.
class NoResourceMatchError : public util::errors::ErrorValue {
 public:
  explicit NoResourceMatchError(schema::GroupVersionResource r) : PartialResource(std::move(r)) {}
  std::string Text() const override { return "no matches for " + RecordForm(PartialResource); }
  base::Code code() const override { return base::Code::kNotFound; }
  schema::GroupVersionResource PartialResource;
};

class NoKindMatchError : public util::errors::ErrorValue {
 public:
  explicit NoKindMatchError(schema::GroupVersionKind k) : PartialKind(std::move(k)) {}
  std::string Text() const override { return "no matches for " + PartialKind.String(); }
  base::Code code() const override { return base::Code::kNotFound; }
  schema::GroupVersionKind PartialKind;
};

class AmbiguousResourceError : public util::errors::ErrorValue {
 public:
  std::string Text() const override;
  base::Code code() const override { return base::Code::kFailedPrecondition; }
  schema::GroupVersionResource PartialResource;
  std::vector<schema::GroupVersionResource> MatchingResources;
  std::vector<schema::GroupVersionKind> MatchingKinds;
};

class AmbiguousKindError : public util::errors::ErrorValue {
 public:
  std::string Text() const override;
  base::Code code() const override { return base::Code::kFailedPrecondition; }
  schema::GroupVersionKind PartialKind;
  std::vector<schema::GroupVersionResource> MatchingResources;
  std::vector<schema::GroupVersionKind> MatchingKinds;
};

// True exactly for NoResourceMatchError and NoKindMatchError.
bool IsNoMatchError(const Error& err);

Error MakeError(std::shared_ptr<const util::errors::ErrorValue> v);

struct VersionInterfaces {
  std::shared_ptr<runtime::ObjectConvertor> ObjectConvertor;
  std::shared_ptr<meta::MetadataAccessor> MetadataAccessor;
};
using VersionInterfacesFunc = std::function<MapResult<VersionInterfaces>(const schema::GroupVersion&)>;

// (plural, singular): Pod gives pods and pod; a name ending in "endpoints"
// keeps its singular as plural; "s" adds "es"; "y" becomes "ies".
std::pair<schema::GroupVersionResource, schema::GroupVersionResource> UnsafeGuessKindToResource(
    const schema::GroupVersionKind& kind);

class DefaultRESTMapper : public RESTMapper {
 public:
  DefaultRESTMapper(std::vector<schema::GroupVersion> default_group_versions, VersionInterfacesFunc f);

  // Records the kind with its guessed resources. Only while the mapper is
  // being filled.
  void Add(const schema::GroupVersionKind& kind, const RESTScope* scope);

  MapResult<schema::GroupVersionKind> KindFor(const schema::GroupVersionResource& resource) const override;
  MapResult<std::vector<schema::GroupVersionKind>> KindsFor(
      const schema::GroupVersionResource& resource) const override;
  MapResult<RESTMapping> RESTMappingFor(const schema::GroupKind& gk,
                                        const std::vector<std::string>& versions = {}) const override;
  MapResult<std::vector<RESTMapping>> RESTMappings(const schema::GroupKind& gk,
                                                   const std::vector<std::string>& versions = {}) const override;
  MapResult<schema::GroupVersionResource> ResourceFor(const schema::GroupVersionResource& input) const override;
  MapResult<std::string> ResourceSingularizer(const std::string& resource) const override;
  MapResult<std::vector<schema::GroupVersionResource>> ResourcesFor(
      const schema::GroupVersionResource& input) const override;
  std::string String() const override;

 private:
  using GVR = schema::GroupVersionResource;
  using GVK = schema::GroupVersionKind;
  void SortKinds(std::vector<GVK>* v) const;
  void SortResources(std::vector<GVR>* v) const;
  int Rank(const std::string& group, const std::string& version) const;

  std::vector<schema::GroupVersion> default_group_versions_;
  std::unordered_map<GVR, GVK> resource_to_kind_;
  std::unordered_map<GVK, GVR> kind_to_plural_resource_;
  std::unordered_map<GVK, const RESTScope*> kind_to_scope_;
  std::unordered_map<GVR, GVR> singular_to_plural_;
  std::unordered_map<GVR, GVR> plural_to_singular_;
  VersionInterfacesFunc interfaces_func_;
};

// What a scheme knows of one group version: each kind with the path of the
// module that declares its record type.
using KnownTypesFunc = std::function<std::map<std::string, std::string>(const schema::GroupVersion&)>;

// Fills a mapper from the kinds of each default group version whose module
// path contains `import_path_prefix`, passing over `ignored_kinds` and giving
// `root_scoped_kinds` the root scope.
std::shared_ptr<DefaultRESTMapper> NewDefaultRESTMapperFromScheme(
    std::vector<schema::GroupVersion> default_group_versions, VersionInterfacesFunc interfaces,
    std::string_view import_path_prefix, const std::set<std::string>& ignored_kinds,
    const std::set<std::string>& root_scoped_kinds, const KnownTypesFunc& known_types);

}  // namespace unicorv::machinery::api::meta
