/*
 * Gives uniform access to the metadata, type and items of any API object, whether it is a typed
 * record or a nested map. Typed records are searched through the reflection tables, while
 * Unstructured and UnstructuredList are tested for first and go through their own methods.
 * Accessor and ListAccessor find the metadata, and MetadataAccessor is built on them; TypeView
 * reads and writes the kind and API version. GetItemsPtr finds the item list on which
 * EachListItem, ExtractList and SetList work. The pointers and views handed out refer into the
 * caller's object, so that object must outlive them.
 */
#include "machinery/api/meta/accessor.h"

#include "fmt/format.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::api::meta {
namespace {

namespace schema = ::unicorv::machinery::runtime::schema;
using reflect::Kind;
using reflect::TypeInfo;
using metav1::unstructured::Unstructured;
using metav1::unstructured::UnstructuredList;

base::Status ErrNotObject() { return base::InvalidArgument("object does not implement the Object interfaces"); }
base::Status ErrNotList() { return base::InvalidArgument("object does not implement the List interfaces"); }

// The member of `t` (promoted ones included) whose JSON name is `json` and
// whose type is `want`.
void* FindMember(const TypeInfo* t, void* rec, std::string_view json, const TypeInfo* want) {
  // The record tables are read below, so a type of another kind must leave here; an Unstructured
  // is such a leaf.
  if (t == nullptr || rec == nullptr || t->kind != Kind::kRecord) return nullptr;
  size_t hint = 0;
  const reflect::JsonMember* m = t->record->FindJson(json, &hint);
  // Lists and single objects both call this member "metadata", so the type tells them apart. The
  // exact match is also what makes the callers' casts from void* valid.
  if (m == nullptr || m->field->type() != want) return nullptr;
  return m->Get(rec);
}

std::string KindName(const TypeInfo* t) { return std::string(reflect::KindName(t->kind)); }

// A list element that is an API object in place: a record, or a nested-map
// object (a leaf to the type tables).
bool IsObjectType(const TypeInfo* t) { return t->kind == Kind::kRecord || t == reflect::TypeOf<Unstructured>(); }

}  // namespace

// An Unstructured is not resolved here and gives the error, so callers that accept one must test
// for it first. On success the pointer leads into the object, and writing through it changes the
// object.
base::Result<metav1::ObjectMeta*> Accessor(runtime::Object& obj) {
  if (obj.empty()) return ErrNotObject();
  // The object may itself be an ObjectMeta, with no enclosing record to search.
  if (auto* m = obj.As<metav1::ObjectMeta>()) return m;
  void* p = FindMember(obj.type(), obj.record(), "metadata", reflect::TypeOf<metav1::ObjectMeta>());
  if (p == nullptr) return ErrNotObject();
  return static_cast<metav1::ObjectMeta*>(p);
}

base::Result<ListView> ListAccessor(runtime::Object& obj) {
  if (obj.empty()) return ErrNotList();
  ListView v;
  // The chained test sets one of the two pointers and stops. If neither type matches, both stay
  // null, which later sends the view's methods to the direct string pointers.
  if ((v.object_ = obj.As<Unstructured>()) != nullptr || (v.list_ = obj.As<UnstructuredList>()) != nullptr) return v;
  metav1::ListMeta* lm = obj.As<metav1::ListMeta>();
  if (lm == nullptr) {
    lm = static_cast<metav1::ListMeta*>(
        FindMember(obj.type(), obj.record(), "metadata", reflect::TypeOf<metav1::ListMeta>()));
  }
  if (lm != nullptr) {
    v.resource_version_ = &lm->ResourceVersion;
    v.self_link_ = &lm->SelfLink;
    return v;
  }
  // A single object has a resource version and a self link too, so it is accepted through its
  // ObjectMeta.
  auto om = Accessor(obj);
  // The error is replaced so that the caller reads about the List interfaces it asked for, not the
  // Object ones.
  if (!om.ok()) return ErrNotList();
  v.resource_version_ = &(*om)->ResourceVersion;
  v.self_link_ = &(*om)->SelfLink;
  return v;
}

// A view has one source: object_, list_, or the two string pointers. The last line relies on
// ListAccessor having set the pointers whenever the other two are null.
std::string ListView::ResourceVersion() const {
  if (object_ != nullptr) return object_->GetResourceVersion();
  if (list_ != nullptr) return list_->GetResourceVersion();
  return *resource_version_;
}
void ListView::SetResourceVersion(std::string v) {
  // The return also ends the method, which keeps the null string pointer below from being written
  // through.
  if (object_ != nullptr) return object_->SetResourceVersion(std::move(v));
  if (list_ != nullptr) return list_->SetResourceVersion(std::move(v));
  *resource_version_ = std::move(v);
}
std::string ListView::SelfLink() const {
  if (object_ != nullptr) return object_->GetSelfLink();
  if (list_ != nullptr) return list_->GetSelfLink();
  return *self_link_;
}
void ListView::SetSelfLink(std::string v) {
  if (object_ != nullptr) return object_->SetSelfLink(std::move(v));
  if (list_ != nullptr) return list_->SetSelfLink(std::move(v));
  *self_link_ = std::move(v);
}

namespace {

// A nested-map object keeps its kind in its map, not in record members.
runtime::GroupVersionKind KindOf(runtime::Object& obj) {
  if (const auto* u = obj.As<Unstructured>()) return u->GroupVersionKind();
  if (const auto* l = obj.As<UnstructuredList>()) return l->GroupVersionKind();
  return obj.Kind();
}

// Must test the same types in the same way as KindOf, so that a kind is written where it will be
// read again.
void SetKindOf(runtime::Object& obj, const runtime::GroupVersionKind& gvk) {
  if (auto* u = obj.As<Unstructured>()) return u->SetGroupVersionKind(gvk);
  if (auto* l = obj.As<UnstructuredList>()) return l->SetGroupVersionKind(gvk);
  obj.GetObjectKind().SetGroupVersionKind(gvk);
}

}  // namespace

std::string TypeView::GetAPIVersion() const { return KindOf(*obj_).GroupVersionOf().String(); }
std::string TypeView::GetKind() const { return KindOf(*obj_).Kind; }

// Reads the whole kind, replaces group and version and writes it back, so Kind is kept.
void TypeView::SetAPIVersion(std::string_view v) {
  runtime::GroupVersionKind gvk = KindOf(*obj_);
  auto gv = schema::ParseGroupVersion(v);
  if (gv.ok()) {
    gvk.Group = gv->Group;
    gvk.Version = gv->Version;
  } else {
    // There is no way to report an error here, so text that does not parse is kept whole as the
    // version. The group is cleared, or the old one would be joined to the new text.
    gvk.Group.clear();
    gvk.Version = std::string(v);
  }
  SetKindOf(*obj_, gvk);
}

void TypeView::SetKind(std::string_view k) {
  // Starts from the current value because SetKindOf writes all three parts; a fresh one would
  // erase group and version.
  runtime::GroupVersionKind gvk = KindOf(*obj_);
  gvk.Kind = std::string(k);
  SetKindOf(*obj_, gvk);
}

// The view stores only the address of the object and reads the kind afresh on each call, so later
// changes to the object show through it.
TypeView TypeAccessor(runtime::Object& obj) { return TypeView(&obj); }

// A nested-map object is read and written through its own getters and
// setters (`u` in the last two arguments); a missing map reads as empty.
#define UNICORV_META_FIELD(Getter, Setter, Type, Member, UGet, USet)                          \
  base::Result<Type> MetadataAccessor::Getter(runtime::Object& obj) const {                  \
    if (Unstructured* u = obj.As<Unstructured>()) return UGet;                                \
    UNICORV_ASSIGN_OR_RETURN(metav1::ObjectMeta * m, Accessor(obj));                          \
    return m->Member;                                                                         \
  }                                                                                           \
  base::Status MetadataAccessor::Setter(runtime::Object& obj, Type v) const {                 \
    if (Unstructured* u = obj.As<Unstructured>()) {                                           \
      USet;                                                                                   \
      return base::OkStatus();                                                                \
    }                                                                                         \
    UNICORV_ASSIGN_OR_RETURN(metav1::ObjectMeta * m, Accessor(obj));                          \
    m->Member = std::move(v);                                                                 \
    return base::OkStatus();                                                                  \
  }
// Each use defines a getter and a setter. The getter returns a copy, so changing its result does
// not change the object, and a typed object without an ObjectMeta gives the error from Accessor.
UNICORV_META_FIELD(Namespace, SetNamespace, std::string, Namespace, u->GetNamespace(), u->SetNamespace(std::move(v)))
UNICORV_META_FIELD(Name, SetName, std::string, Name, u->GetName(), u->SetName(std::move(v)))
UNICORV_META_FIELD(GenerateName, SetGenerateName, std::string, GenerateName, u->GetGenerateName(),
                   u->SetGenerateName(std::move(v)))
UNICORV_META_FIELD(UID, SetUID, std::string, UID, u->GetUID(), u->SetUID(std::move(v)))
using StringMap = std::map<std::string, std::string>;
// The StringMap alias is needed here: the comma in std::map<std::string, std::string> would split
// it into two macro arguments.
UNICORV_META_FIELD(Labels, SetLabels, StringMap, Labels, u->GetLabels().value_or(StringMap{}), u->SetLabels(v))
UNICORV_META_FIELD(Annotations, SetAnnotations, StringMap, Annotations, u->GetAnnotations().value_or(StringMap{}),
                   u->SetAnnotations(v))
#undef UNICORV_META_FIELD

base::Result<std::string> MetadataAccessor::ResourceVersion(runtime::Object& obj) const {
  // Goes through ListAccessor, not Accessor as the fields above do, so that lists answer as well
  // as single objects.
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  return v.ResourceVersion();
}
base::Status MetadataAccessor::SetResourceVersion(runtime::Object& obj, std::string s) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  // The view is a local value, but it writes through its pointers, so the change lands in obj.
  v.SetResourceVersion(std::move(s));
  return base::OkStatus();
}
base::Result<std::string> MetadataAccessor::SelfLink(runtime::Object& obj) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  return v.SelfLink();
}
base::Status MetadataAccessor::SetSelfLink(runtime::Object& obj, std::string s) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  v.SetSelfLink(std::move(s));
  return base::OkStatus();
}

const MetadataAccessor& NewAccessor() {
  // Built on first use, which the language makes thread-safe, and shared by all callers.
  static const MetadataAccessor a;
  return a;
}

base::Result<ItemRef> GetItemsPtr(runtime::Object& obj) {
  if (obj.empty()) return base::InvalidArgument("expected pointer, but got nil");
  // Pairs the address of the Items vector with its type entry, so callers handle it like the list
  // of a typed record.
  if (auto* l = obj.As<UnstructuredList>()) return ItemRef{reflect::TypeOf<std::vector<Unstructured>>(), &l->Items};
  const TypeInfo* t = obj.type();
  // Looks up the C++ field name "Items", not a JSON name as FindMember does.
  const reflect::Field* f = t->kind == Kind::kRecord ? t->record->FindField("Items") : nullptr;
  if (f == nullptr) return base::InvalidArgument(fmt::format("no Items field in {}", obj.TypeName()));
  const TypeInfo* ft = f->type();
  void* p = f->Get(obj.record());
  if (ft->kind == Kind::kOptional) {
    // An optional is unwrapped one level, and what it holds must be a list. A missing element type
    // is printed as "nil" instead of being dereferenced.
    if (ft->elem == nullptr || ft->elem->kind != Kind::kList) {
      return base::InvalidArgument(fmt::format("items: Expected slice, got {}", ft->elem ? KindName(ft->elem) : "nil"));
    }
    return ItemRef{ft->elem, ft->opt.emplace(p)};
  }
  if (ft->kind != Kind::kList) return base::InvalidArgument(fmt::format("items: Expected slice, got {}", KindName(ft)));
  return ItemRef{ft, p};
}

bool IsListType(const runtime::Object& obj) {
  // Whether a nested map is a list depends on its content, so the object itself is asked.
  if (const auto* u = obj.As<Unstructured>()) return u->IsList();
  if (obj.As<UnstructuredList>() != nullptr) return true;
  // The element type is not examined. A record whose Items are plain strings counts as a list
  // here, yet EachListItem rejects its first item.
  return GetItemsPtr(const_cast<runtime::Object&>(obj)).ok();
}

// Visits the items in place and in order, and stops at the first error, which it returns. Items
// already visited keep any change the visitor made.
base::Status EachListItem(runtime::Object& obj, const std::function<base::Status(ItemRef)>& visit) {
  UNICORV_ASSIGN_OR_RETURN(ItemRef items, GetItemsPtr(obj));
  const TypeInfo* elem = items.type->elem;
  // The size is read once, so the visitor must not add or remove items: the index could run past
  // the end, or the list's storage could move.
  size_t n = items.type->list.size(items.record);
  for (size_t i = 0; i < n; ++i) {
    void* e = items.type->list.at(items.record, i);
    if (elem == reflect::TypeOf<runtime::RawExtension>()) {
      auto* raw = static_cast<runtime::RawExtension*>(e);
      // The visitor gets the held record, not the extension around it. An extension with no object
      // gives an empty ItemRef, even if it has raw bytes, so visitors must allow for null.
      UNICORV_RETURN_IF_ERROR(visit(raw->Object.empty() ? ItemRef{} : ItemRef{raw->Object.type(), raw->Object.record()}));
      continue;
    }
    if (elem == reflect::TypeOf<runtime::Object>()) {
      auto* o = static_cast<runtime::Object*>(e);
      UNICORV_RETURN_IF_ERROR(visit(o->empty() ? ItemRef{} : ItemRef{o->type(), o->record()}));
      continue;
    }
    // Checked per item, so an empty list passes whatever its element type.
    if (!IsObjectType(elem)) {
      return base::InvalidArgument(fmt::format("{}: item[{}]: Expected object, got {}({})", obj.TypeName(), i,
                                               elem->name, KindName(elem)));
    }
    UNICORV_RETURN_IF_ERROR(visit(ItemRef{elem, e}));
  }
  return base::OkStatus();
}

// Gives one pointer per item at the same index, null where an entry holds nothing, so callers must
// test each one.
base::Result<std::vector<runtime::ObjectPtr>> ExtractList(runtime::Object& obj) {
  UNICORV_ASSIGN_OR_RETURN(ItemRef items, GetItemsPtr(obj));
  const TypeInfo* elem = items.type->elem;
  size_t n = items.type->list.size(items.record);
  std::vector<runtime::ObjectPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    void* e = items.type->list.at(items.record, i);
    if (elem == reflect::TypeOf<runtime::RawExtension>()) {
      auto* raw = static_cast<runtime::RawExtension*>(e);
      if (!raw->Object.empty()) {
        out.push_back(std::make_shared<runtime::Object>(raw->Object));
      } else if (!raw->Raw.is_null) {
        // Bytes that were never decoded are passed on in an Unknown instead of being dropped,
        // unlike in EachListItem.
        runtime::Unknown u;
        u.Raw = raw->Raw;
        out.push_back(runtime::MakeObject(std::move(u)));
      } else {
        out.push_back(nullptr);
      }
      continue;
    }
    if (elem == reflect::TypeOf<runtime::Object>()) {
      auto* o = static_cast<runtime::Object*>(e);
      out.push_back(o->empty() ? nullptr : std::make_shared<runtime::Object>(*o));
      continue;
    }
    if (!IsObjectType(elem)) {
      return base::InvalidArgument(fmt::format("{}: item[{}]: Expected object, got {}({})", obj.TypeName(), i,
                                               elem->name, KindName(elem)));
    }
    auto o = std::make_shared<runtime::Object>(runtime::Object::New(elem));
    // Copies the item into a new object of the same type, so the result does not depend on the
    // list's storage.
    elem->copy(e, o->record());
    out.push_back(std::move(o));
  }
  return out;
}

base::Status SetList(runtime::Object& obj, const std::vector<runtime::ObjectPtr>& objects) {
  UNICORV_ASSIGN_OR_RETURN(ItemRef items, GetItemsPtr(obj));
  const TypeInfo* lt = items.type;
  const TypeInfo* elem = lt->elem;
  // Build the new list aside, so a failure leaves the old items.
  void* fresh = lt->make();
  // Creates all the slots at once with default values; a null object for an extension or Object
  // slot simply leaves that default in place.
  lt->list.resize(fresh, objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    void* e = lt->list.at(fresh, i);
    const runtime::ObjectPtr& o = objects[i];
    if (elem == reflect::TypeOf<runtime::RawExtension>()) {
      if (o) static_cast<runtime::RawExtension*>(e)->Object = *o;
      continue;
    }
    if (elem == reflect::TypeOf<runtime::Object>()) {
      if (o) *static_cast<runtime::Object*>(e) = *o;
      continue;
    }
    // Items stored in place have no null form and are not converted, so the type must match
    // exactly. With a null as the second of three objects, the call fails on item[1] and the list
    // keeps its old items.
    if (!o || o->type() != elem) {
      // The new list is a raw pointer from make(), so each way out must destroy it by hand.
      lt->destroy(fresh);
      return base::InvalidArgument(fmt::format("item[{}]: can't assign or convert {} into {}", i,
                                               o ? o->TypeName() : std::string("<nil>"), elem->name));
    }
    elem->copy(o->record(), e);
  }
  // Only here is the object changed, once every item has been accepted.
  lt->copy(fresh, items.record);
  lt->destroy(fresh);
  return base::OkStatus();
}

}  // namespace unicorv::machinery::api::meta
