#include "machinery/api/meta/accessor.h"

#include "fmt/format.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::api::meta {
namespace {

namespace schema = ::unicorv::machinery::runtime::schema;
using reflect::Kind;
using reflect::TypeInfo;

base::Status ErrNotObject() { return base::InvalidArgument("object does not implement the Object interfaces"); }
base::Status ErrNotList() { return base::InvalidArgument("object does not implement the List interfaces"); }

// The member of `t` (promoted ones included) whose JSON name is `json` and
// whose type is `want`.
void* FindMember(const TypeInfo* t, void* rec, std::string_view json, const TypeInfo* want) {
  if (t == nullptr || rec == nullptr || t->kind != Kind::kRecord) return nullptr;
  size_t hint = 0;
  const reflect::JsonMember* m = t->record->FindJson(json, &hint);
  if (m == nullptr || m->field->type() != want) return nullptr;
  return m->Get(rec);
}

std::string KindName(const TypeInfo* t) { return std::string(reflect::KindName(t->kind)); }

}  // namespace

base::Result<metav1::ObjectMeta*> Accessor(runtime::Object& obj) {
  if (obj.empty()) return ErrNotObject();
  if (auto* m = obj.As<metav1::ObjectMeta>()) return m;
  void* p = FindMember(obj.type(), obj.record(), "metadata", reflect::TypeOf<metav1::ObjectMeta>());
  if (p == nullptr) return ErrNotObject();
  return static_cast<metav1::ObjectMeta*>(p);
}

base::Result<ListView> ListAccessor(runtime::Object& obj) {
  if (obj.empty()) return ErrNotList();
  metav1::ListMeta* lm = obj.As<metav1::ListMeta>();
  if (lm == nullptr) {
    lm = static_cast<metav1::ListMeta*>(
        FindMember(obj.type(), obj.record(), "metadata", reflect::TypeOf<metav1::ListMeta>()));
  }
  if (lm != nullptr) return ListView{&lm->ResourceVersion, &lm->SelfLink};
  auto om = Accessor(obj);
  if (!om.ok()) return ErrNotList();
  return ListView{&(*om)->ResourceVersion, &(*om)->SelfLink};
}

std::string TypeView::GetAPIVersion() const { return obj_->Kind().GroupVersionOf().String(); }
std::string TypeView::GetKind() const { return obj_->Kind().Kind; }

void TypeView::SetAPIVersion(std::string_view v) {
  runtime::GroupVersionKind gvk = obj_->Kind();
  auto gv = schema::ParseGroupVersion(v);
  if (gv.ok()) {
    gvk.Group = gv->Group;
    gvk.Version = gv->Version;
  } else {
    gvk.Group.clear();
    gvk.Version = std::string(v);
  }
  obj_->GetObjectKind().SetGroupVersionKind(gvk);
}

void TypeView::SetKind(std::string_view k) {
  runtime::GroupVersionKind gvk = obj_->Kind();
  gvk.Kind = std::string(k);
  obj_->GetObjectKind().SetGroupVersionKind(gvk);
}

TypeView TypeAccessor(runtime::Object& obj) { return TypeView(&obj); }

#define UNICORV_META_FIELD(Getter, Setter, Type, Member)                                      \
  base::Result<Type> MetadataAccessor::Getter(runtime::Object& obj) const {                  \
    UNICORV_ASSIGN_OR_RETURN(metav1::ObjectMeta * m, Accessor(obj));                          \
    return m->Member;                                                                         \
  }                                                                                           \
  base::Status MetadataAccessor::Setter(runtime::Object& obj, Type v) const {                 \
    UNICORV_ASSIGN_OR_RETURN(metav1::ObjectMeta * m, Accessor(obj));                          \
    m->Member = std::move(v);                                                                 \
    return base::OkStatus();                                                                  \
  }
UNICORV_META_FIELD(Namespace, SetNamespace, std::string, Namespace)
UNICORV_META_FIELD(Name, SetName, std::string, Name)
UNICORV_META_FIELD(GenerateName, SetGenerateName, std::string, GenerateName)
UNICORV_META_FIELD(UID, SetUID, std::string, UID)
using StringMap = std::map<std::string, std::string>;
UNICORV_META_FIELD(Labels, SetLabels, StringMap, Labels)
UNICORV_META_FIELD(Annotations, SetAnnotations, StringMap, Annotations)
#undef UNICORV_META_FIELD

base::Result<std::string> MetadataAccessor::ResourceVersion(runtime::Object& obj) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  return *v.ResourceVersion;
}
base::Status MetadataAccessor::SetResourceVersion(runtime::Object& obj, std::string s) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  *v.ResourceVersion = std::move(s);
  return base::OkStatus();
}
base::Result<std::string> MetadataAccessor::SelfLink(runtime::Object& obj) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  return *v.SelfLink;
}
base::Status MetadataAccessor::SetSelfLink(runtime::Object& obj, std::string s) const {
  UNICORV_ASSIGN_OR_RETURN(ListView v, ListAccessor(obj));
  *v.SelfLink = std::move(s);
  return base::OkStatus();
}

const MetadataAccessor& NewAccessor() {
  static const MetadataAccessor a;
  return a;
}

base::Result<ItemRef> GetItemsPtr(runtime::Object& obj) {
  if (obj.empty()) return base::InvalidArgument("expected pointer, but got nil");
  const TypeInfo* t = obj.type();
  const reflect::Field* f = t->kind == Kind::kRecord ? t->record->FindField("Items") : nullptr;
  if (f == nullptr) return base::InvalidArgument(fmt::format("no Items field in {}", obj.TypeName()));
  const TypeInfo* ft = f->type();
  void* p = f->Get(obj.record());
  if (ft->kind == Kind::kOptional) {
    if (ft->elem == nullptr || ft->elem->kind != Kind::kList) {
      return base::InvalidArgument(fmt::format("items: Expected slice, got {}", ft->elem ? KindName(ft->elem) : "nil"));
    }
    return ItemRef{ft->elem, ft->opt.emplace(p)};
  }
  if (ft->kind != Kind::kList) return base::InvalidArgument(fmt::format("items: Expected slice, got {}", KindName(ft)));
  return ItemRef{ft, p};
}

bool IsListType(const runtime::Object& obj) {
  return GetItemsPtr(const_cast<runtime::Object&>(obj)).ok();
}

base::Status EachListItem(runtime::Object& obj, const std::function<base::Status(ItemRef)>& visit) {
  UNICORV_ASSIGN_OR_RETURN(ItemRef items, GetItemsPtr(obj));
  const TypeInfo* elem = items.type->elem;
  size_t n = items.type->list.size(items.record);
  for (size_t i = 0; i < n; ++i) {
    void* e = items.type->list.at(items.record, i);
    if (elem == reflect::TypeOf<runtime::RawExtension>()) {
      auto* raw = static_cast<runtime::RawExtension*>(e);
      UNICORV_RETURN_IF_ERROR(visit(raw->Object.empty() ? ItemRef{} : ItemRef{raw->Object.type(), raw->Object.record()}));
      continue;
    }
    if (elem == reflect::TypeOf<runtime::Object>()) {
      auto* o = static_cast<runtime::Object*>(e);
      UNICORV_RETURN_IF_ERROR(visit(o->empty() ? ItemRef{} : ItemRef{o->type(), o->record()}));
      continue;
    }
    if (elem->kind != Kind::kRecord) {
      return base::InvalidArgument(fmt::format("{}: item[{}]: Expected object, got {}({})", obj.TypeName(), i,
                                               elem->name, KindName(elem)));
    }
    UNICORV_RETURN_IF_ERROR(visit(ItemRef{elem, e}));
  }
  return base::OkStatus();
}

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
    if (elem->kind != Kind::kRecord) {
      return base::InvalidArgument(fmt::format("{}: item[{}]: Expected object, got {}({})", obj.TypeName(), i,
                                               elem->name, KindName(elem)));
    }
    auto o = std::make_shared<runtime::Object>(runtime::Object::New(elem));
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
    if (!o || o->type() != elem) {
      lt->destroy(fresh);
      return base::InvalidArgument(fmt::format("item[{}]: can't assign or convert {} into {}", i,
                                               o ? o->TypeName() : std::string("<nil>"), elem->name));
    }
    elem->copy(o->record(), e);
  }
  lt->copy(fresh, items.record);
  lt->destroy(fresh);
  return base::OkStatus();
}

}  // namespace unicorv::machinery::api::meta
