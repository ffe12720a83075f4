// Objects held as nested JSON maps instead of typed records: custom
// resources, the dynamic client, controllers that walk every resource.
// Integers stay 64-bit integers through decoding and encoding.
//
// Metadata accessors read and write fixed member paths (metadata.name ...);
// getters never fail and read a missing value, or one of another kind, as
// empty. Owner references are the exception: a malformed list is an error,
// not an empty list. Error messages name an object by kind, namespace and
// name, never by its content.
//
// Thread safety: a record may be read from several threads; setters and
// UnstructuredContent change it. Encoding a list works on a copy and leaves
// the list as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "machinery/runtime/interfaces.h"

namespace unicorv::machinery::apis::meta::v1::unstructured {

using reflect::Value;
using reflect::ValueList;
using reflect::ValueMap;

// Reading and writing a dotted member path of a map.
const Value* NestedField(const std::optional<ValueMap>& obj, std::initializer_list<std::string_view> path);
void SetNestedField(std::optional<ValueMap>* obj, std::initializer_list<std::string_view> path, Value v);

struct Unstructured {
  std::optional<ValueMap> Object;  // absent: JSON null

  runtime::GroupVersionKind GroupVersionKind() const;
  // Writes "apiVersion" and "kind", empty texts included.
  void SetGroupVersionKind(const runtime::GroupVersionKind& gvk);
  // True when the map has an "items" member, whatever its value.
  bool IsList() const;
  // The live map, created when absent.
  ValueMap& UnstructuredContent();

  std::string GetAPIVersion() const;
  void SetAPIVersion(std::string v);
  std::string GetKind() const;
  void SetKind(std::string v);
  std::string GetNamespace() const;
  void SetNamespace(std::string v);
  std::string GetName() const;
  void SetName(std::string v);
  std::string GetGenerateName() const;
  void SetGenerateName(std::string v);
  std::string GetUID() const;
  void SetUID(std::string v);
  std::string GetResourceVersion() const;
  void SetResourceVersion(std::string v);
  int64_t GetGeneration() const;
  void SetGeneration(int64_t v);
  std::string GetSelfLink() const;
  void SetSelfLink(std::string v);
  std::string GetClusterName() const;
  void SetClusterName(std::string v);
  Time GetCreationTimestamp() const;
  void SetCreationTimestamp(const Time& t);
  std::optional<Time> GetDeletionTimestamp() const;
  void SetDeletionTimestamp(const std::optional<Time>& t);
  std::optional<int64_t> GetDeletionGracePeriodSeconds() const;
  void SetDeletionGracePeriodSeconds(std::optional<int64_t> v);
  std::optional<std::map<std::string, std::string>> GetLabels() const;
  void SetLabels(const std::map<std::string, std::string>& v);
  std::optional<std::map<std::string, std::string>> GetAnnotations() const;
  void SetAnnotations(const std::map<std::string, std::string>& v);
  std::optional<std::vector<std::string>> GetFinalizers() const;
  void SetFinalizers(const std::vector<std::string>& v);
  std::optional<Initializers> GetInitializers() const;
  void SetInitializers(const std::optional<Initializers>& v);
  // Missing: an empty list. Not a list, an element that is not a map, or a
  // member of the wrong kind: an error naming the object.
  base::Result<std::vector<OwnerReference>> GetOwnerReferences() const;
  void SetOwnerReferences(const std::vector<OwnerReference>& refs);

  // "kind namespace/name" for messages.
  std::string Describe() const;

  bool operator==(const Unstructured&) const = default;
};
UNICORV_DECLARE_LEAF(Unstructured);

struct UnstructuredList {
  std::optional<ValueMap> Object;  // the list's own members; never "items" after decoding
  std::vector<Unstructured> Items;

  runtime::GroupVersionKind GroupVersionKind() const;
  void SetGroupVersionKind(const runtime::GroupVersionKind& gvk);
  bool IsList() const { return true; }
  // The list's map with "items" set to the items' maps.
  ValueMap UnstructuredContent();

  std::string GetAPIVersion() const;
  void SetAPIVersion(std::string v);
  std::string GetKind() const;
  void SetKind(std::string v);
  std::string GetResourceVersion() const;
  void SetResourceVersion(std::string v);
  std::string GetSelfLink() const;
  void SetSelfLink(std::string v);

  bool operator==(const UnstructuredList&) const = default;
};
UNICORV_DECLARE_LEAF(UnstructuredList);

// The JSON codec of unstructured objects. Decoding is bounded by `limits`
// (size and nesting depth) and fails past them.
class UnstructuredJSONScheme : public runtime::Codec {
 public:
  explicit UnstructuredJSONScheme(reflect::JsonLimits limits = {}) : limits_(limits) {}
  // Defaults are ignored. Without `into`, a document with "items" gives an
  // UnstructuredList, any other an Unstructured. The input is one JSON value
  // (white space around it aside). A typed `into` is filled by wire name,
  // else by the same name in other letter case.
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                             const runtime::ObjectPtr& into) const override;
  // The map followed by a newline (an Unknown: its raw bytes as they are).
  base::Status Encode(const runtime::Object& obj, std::string* out) const override;

 private:
  // A new record, chosen by whether the document has "items".
  base::Result<runtime::DecodeResult> DecodeNew(std::string_view data) const;
  // Fills `into` by its record (a VersionedObjects gets the new record).
  base::Result<runtime::DecodeResult> DecodeInto(std::string_view data, const runtime::ObjectPtr& into) const;
  base::Status DecodeToUnstructured(std::string_view data, Unstructured* u) const;
  base::Status DecodeToList(std::string_view data, UnstructuredList* l) const;
  reflect::JsonLimits limits_;
};

const UnstructuredJSONScheme& UnstructuredJSONSchemeInstance();

// Converts nothing: Convert copies the map into the output (the two objects
// do not share it afterwards); ConvertToVersion relabels group, version and
// kind of the object it is given and returns that object.
class UnstructuredObjectConverter : public runtime::ObjectConvertor {
 public:
  base::Status Convert(const runtime::Object& in, runtime::Object* out, const void* context) const override;
  base::Result<std::pair<std::string, std::string>> ConvertFieldLabel(std::string_view version, std::string_view kind,
                                                                     std::string_view label,
                                                                     std::string_view value) const override;
  base::Result<runtime::ObjectPtr> ConvertToVersion(const runtime::ObjectPtr& in,
                                                    const runtime::GroupVersioner& target) const override;
};

// Registers both records with the versioning codec as pass-through types.
void RegisterUnstructuredTypes();

}  // namespace unicorv::machinery::apis::meta::v1::unstructured
