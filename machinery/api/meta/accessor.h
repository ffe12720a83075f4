// Views of the metadata, type information and list items of any API object,
// for generic code that does not know the concrete record (storage, REST
// handlers, admission, controllers).
//
// A record exposes its object metadata as a metav1::ObjectMeta member (JSON
// "metadata"), its list metadata as a metav1::ListMeta member, and its items
// as a member named "Items". The nested-map objects (Unstructured,
// UnstructuredList) have no such records; the list view, MetadataAccessor and
// the list helpers reach them through their own getters and setters. Views
// point into the caller's object: it must outlive them, and callers that
// share an object hold their own lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/interfaces.h"

namespace unicorv::machinery::apis::meta::v1::unstructured {
struct Unstructured;
struct UnstructuredList;
}  // namespace unicorv::machinery::apis::meta::v1::unstructured

namespace unicorv::machinery::api::meta {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// The object metadata of `obj`: the record itself when it is an ObjectMeta,
// else its ObjectMeta member; "object does not implement the Object
// interfaces" otherwise, a nested-map object included (its metadata is map
// members, not a record to point at: use MetadataAccessor).
base::Result<metav1::ObjectMeta*> Accessor(runtime::Object& obj);

// resourceVersion and selfLink of a list or an object.
class ListView {
 public:
  std::string ResourceVersion() const;
  void SetResourceVersion(std::string v);
  std::string SelfLink() const;
  void SetSelfLink(std::string v);

 private:
  friend base::Result<ListView> ListAccessor(runtime::Object& obj);
  // Exactly one of the three forms is set.
  std::string* resource_version_ = nullptr;
  std::string* self_link_ = nullptr;
  metav1::unstructured::Unstructured* object_ = nullptr;
  metav1::unstructured::UnstructuredList* list_ = nullptr;
};
// The ListMeta member of a list, else the object metadata's two fields, else
// the nested-map object or list itself; "object does not implement the List
// interfaces" otherwise.
base::Result<ListView> ListAccessor(runtime::Object& obj);

// apiVersion and kind through the object's type information (a nested-map
// object's own members).
class TypeView {
 public:
  explicit TypeView(runtime::Object* obj) : obj_(obj) {}
  std::string GetAPIVersion() const;
  std::string GetKind() const;
  // "apps/v1" sets group and version; a text with more than one "/" becomes
  // the version with an empty group.
  void SetAPIVersion(std::string_view v);
  void SetKind(std::string_view k);

 private:
  runtime::Object* obj_;
};
TypeView TypeAccessor(runtime::Object& obj);

// Reads and writes ten metadata fields of any object, one call per field.
// Stateless; share freely.
class MetadataAccessor {
 public:
  virtual ~MetadataAccessor() = default;
  std::string APIVersion(runtime::Object& obj) const { return TypeAccessor(obj).GetAPIVersion(); }
  std::string Kind(runtime::Object& obj) const { return TypeAccessor(obj).GetKind(); }
  void SetAPIVersion(runtime::Object& obj, std::string_view v) const { TypeAccessor(obj).SetAPIVersion(v); }
  void SetKind(runtime::Object& obj, std::string_view k) const { TypeAccessor(obj).SetKind(k); }

  base::Result<std::string> Namespace(runtime::Object& obj) const;
  base::Status SetNamespace(runtime::Object& obj, std::string v) const;
  base::Result<std::string> Name(runtime::Object& obj) const;
  base::Status SetName(runtime::Object& obj, std::string v) const;
  base::Result<std::string> GenerateName(runtime::Object& obj) const;
  base::Status SetGenerateName(runtime::Object& obj, std::string v) const;
  base::Result<std::string> UID(runtime::Object& obj) const;
  base::Status SetUID(runtime::Object& obj, std::string v) const;
  base::Result<std::map<std::string, std::string>> Labels(runtime::Object& obj) const;
  base::Status SetLabels(runtime::Object& obj, std::map<std::string, std::string> v) const;
  base::Result<std::map<std::string, std::string>> Annotations(runtime::Object& obj) const;
  base::Status SetAnnotations(runtime::Object& obj, std::map<std::string, std::string> v) const;
  base::Result<std::string> ResourceVersion(runtime::Object& obj) const;
  base::Status SetResourceVersion(runtime::Object& obj, std::string v) const;
  base::Result<std::string> SelfLink(runtime::Object& obj) const;
  base::Status SetSelfLink(runtime::Object& obj, std::string v) const;
};

const MetadataAccessor& NewAccessor();

// One list element in place: its type and record.
struct ItemRef {
  const reflect::TypeInfo* type = nullptr;
  void* record = nullptr;
};

// A nested-map object's own answer (an UnstructuredList always, an
// Unstructured when its map has "items"); otherwise whether the record has
// an "Items" member that is a list.
bool IsListType(const runtime::Object& obj);
// The "Items" member (an UnstructuredList's items); "no Items field in ..."
// or "items: Expected slice, got <kind>" otherwise.
base::Result<ItemRef> GetItemsPtr(runtime::Object& obj);
// Visits every element in place; a raw extension through its decoded object
// (absent ones as a null record). The first visitor error stops the walk.
base::Status EachListItem(runtime::Object& obj, const std::function<base::Status(ItemRef)>& visit);
// Copies of the elements as objects; a raw extension gives its decoded object,
// else an Unknown holding its raw bytes, else an absent entry.
base::Result<std::vector<runtime::ObjectPtr>> ExtractList(runtime::Object& obj);
// Replaces the items with copies of `objects`; fails without changing the
// list when an object is not of the element type.
base::Status SetList(runtime::Object& obj, const std::vector<runtime::ObjectPtr>& objects);

}  // namespace unicorv::machinery::api::meta
