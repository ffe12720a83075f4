/*
 * Holds API objects and lists as generic JSON maps, so that a document of an undeclared type can
 * be read, edited and written back. Typed getters and setters walk paths in the map through
 * NestedField and SetNestedField, and no value is cached beside it. A list keeps its members in
 * Object and its elements in Items; UnstructuredContent joins the two for writing and DecodeToList
 * splits them on reading. The JSON scheme picks object or list by the presence of "items" and
 * refuses a result without a kind. The object converter copies maps or restamps apiVersion and
 * kind, but converts no other field.
 */
#include "machinery/apis/meta/v1/unstructured/unstructured.h"

#include <strings.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "fmt/format.h"
#include "machinery/conversion/unstructured/converter.h"
#include "machinery/reflect/json_io.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/versioning/versioning.h"
#include "machinery/runtime/types.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::apis::meta::v1::unstructured {
namespace {

using Path = std::initializer_list<std::string_view>;
namespace schema = ::unicorv::machinery::runtime::schema;

// Missing, null and non-string values all read as "", so a caller cannot tell them from a stored
// empty string.
std::string NestedString(const std::optional<ValueMap>& m, Path p) {
  const Value* v = NestedField(m, p);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The value when it is a 64-bit integer (a double, even 5.0, is not).
std::optional<int64_t> NestedInt64Pointer(const std::optional<ValueMap>& m, Path p) {
  const Value* v = NestedField(m, p);
  if (v && v->type() == Value::Type::kInt) return v->as_int();
  return std::nullopt;
}

// For fields where absent and 0 mean the same; use NestedInt64Pointer where they differ.
int64_t NestedInt64(const std::optional<ValueMap>& m, Path p) { return NestedInt64Pointer(m, p).value_or(0); }

// Absent when there is no list at the path; a present empty list gives an empty vector instead.
std::optional<std::vector<std::string>> NestedSlice(const std::optional<ValueMap>& m, Path p) {
  const Value* v = NestedField(m, p);
  if (!v || !v->is_list()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& e : v->as_list()) {
    // Elements that are not strings are dropped without an error: ["a", 1, "b"] reads as a, b.
    // Writing the result back therefore loses them.
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// Same rules as NestedSlice: absent unless the value is a map, and pairs whose value is not a
// string are left out.
std::optional<std::map<std::string, std::string>> NestedMap(const std::optional<ValueMap>& m, Path p) {
  const Value* v = NestedField(m, p);
  if (!v || !v->is_map()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v->as_map()) {
    if (e.is_string()) out[k] = e.as_string();
  }
  return out;
}

// A new list of the given strings at the path (an empty one included).
void SetNestedSlice(std::optional<ValueMap>* obj, Path p, const std::vector<std::string>& v) {
  ValueList l;
  for (const auto& s : v) l.emplace_back(s);
  SetNestedField(obj, p, Value(std::move(l)));
}

// A new map of the given pairs at the path (an empty one included).
void SetNestedMap(std::optional<ValueMap>* obj, Path p, const std::map<std::string, std::string>& m) {
  ValueMap out;
  for (const auto& [k, v] : m) out[k] = v;
  SetNestedField(obj, p, Value(std::move(out)));
}

// "items" in any letter case, as a document's list member is recognised.
bool IsItemsKey(std::string_view k) { return k.size() == 5 && strncasecmp(k.data(), "items", 5) == 0; }

// When apiVersion does not parse, the whole result is empty, kind included. The decoders below
// then report a missing kind even if the document has one.
runtime::GroupVersionKind GVKOf(const std::optional<ValueMap>& m) {
  auto gv = schema::ParseGroupVersion(NestedString(m, {"apiVersion"}));
  if (!gv.ok()) return {};
  return {gv->Group, gv->Version, NestedString(m, {"kind"})};
}

// Writes both members even when they are empty strings, and creates the map if there is none.
void SetGVK(std::optional<ValueMap>* m, const runtime::GroupVersionKind& gvk) {
  SetNestedField(m, {"apiVersion"}, Value(gvk.GroupVersionOf().String()));
  SetNestedField(m, {"kind"}, Value(gvk.Kind));
}

// Text that does not parse gives the zero time, not an error. A fresh Time is returned then, so
// nothing a failed parse left in t can leak out.
Time ParseTime(const std::optional<ValueMap>& m, Path p) {
  Time t;
  if (!t.UnmarshalQueryParameter(NestedString(m, p)).ok()) return Time();
  return t;
}

// An absent map is written as null and an empty one as {}, which keeps the two apart on the wire.
base::Status WriteMap(const std::optional<ValueMap>& m, std::string* out) {
  if (!m) {
    out->append("null");
    return base::OkStatus();
  }
  reflect::JsonWriter w(out);
  return reflect::WriteJsonValue(Value(*m), w);
}

// JSON hooks for a single object. The protobuf size and write hooks agree on zero bytes, while
// reading protobuf fails outright.
const reflect::LeafOps kUnstructuredOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      const auto& u = *static_cast<const Unstructured*>(v);
      if (!u.Object) {
        w.Null();
      } else {
        (void)reflect::WriteJsonValue(Value(*u.Object), w);
      }
    },
    .read_json = [](reflect::JsonReader& r, void* v) -> base::Status {
      Value val;
      UNICORV_RETURN_IF_ERROR(reflect::ReadJsonValue(r, &val));
      auto& u = *static_cast<Unstructured*>(v);
      if (val.is_null()) {
        // A JSON null gets this far but is then refused by the kind check below, since an absent
        // map has no kind.
        u.Object.reset();
      } else if (val.is_map()) {
        u.Object = std::move(val.as_map());
      } else {
        return base::InvalidArgument("json: cannot unmarshal " + std::string(reflect::ValueTypeName(val.type())) +
                                     " into an unstructured object");
      }
      // As Decode into the object: filled, and refused without a kind.
      if (GVKOf(u.Object).Kind.empty()) return runtime::NewMissingKindErr("the unstructured object");
      return base::OkStatus();
    },
    .proto_size = [](const void*) { return size_t{0}; },
    .proto_write = [](const void*, uint8_t* p) { return p; },
    .proto_read = [](std::string_view, void*) -> base::Status {
      return base::Unimplemented("unstructured objects have no protobuf form");
    },
};

const reflect::LeafOps kUnstructuredListOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      // Works on a copy because UnstructuredContent stores "items" into the list's own map, and v
      // is const here.
      auto l = *static_cast<const UnstructuredList*>(v);
      (void)reflect::WriteJsonValue(Value(l.UnstructuredContent()), w);
    },
    .read_json = [](reflect::JsonReader& r, void* v) -> base::Status {
      // Takes the raw text of the value, since Decode parses text itself and cannot continue from
      // this reader.
      std::string_view raw;
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      // Into the list itself, as Decode into a list: a document without
      // "items" is still read as one, and a kindless one is refused after
      // filling it.
      auto* l = static_cast<UnstructuredList*>(v);
      // Decode needs an ObjectPtr, so the list is moved into one and moved back before st is
      // returned. An early return between the two moves would leave the caller with a moved-from
      // list.
      runtime::ObjectPtr into = runtime::MakeObject(std::move(*l));
      base::Status st = UnstructuredJSONSchemeInstance().Decode(raw, nullptr, into).status();
      *l = std::move(*into->As<UnstructuredList>());
      return st;
    },
    .proto_size = [](const void*) { return size_t{0}; },
    .proto_write = [](const void*, uint8_t* p) { return p; },
    .proto_read = [](std::string_view, void*) -> base::Status {
      return base::Unimplemented("unstructured lists have no protobuf form");
    },
};

}  // namespace

UNICORV_LEAF(Unstructured, kUnstructuredOps)
UNICORV_LEAF(UnstructuredList, kUnstructuredListOps)

const Value* NestedField(const std::optional<ValueMap>& obj, Path path) {
  // Walks one map per name. For {"metadata", "name"} over {"metadata": {"name": "a"}}, the first
  // step sets v and cur to the metadata map; the second sets v to "a" and cur to null. The pointer
  // returned points into obj, so it must not be used after the member it refers to is replaced or
  // erased.
  if (!obj) return nullptr;
  const ValueMap* cur = &*obj;
  const Value* v = nullptr;
  for (std::string_view name : path) {
    // The previous step ended on something other than a map, yet the path still has names left.
    if (cur == nullptr) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    v = &it->second;
    cur = v->is_map() ? &v->as_map() : nullptr;
  }
  // A null at the end of the path counts as missing. The setters rely on this: they clear a field
  // by writing null, and the getters then report it absent. An empty path also gives null.
  return v && v->is_null() ? nullptr : v;
}

// Creates the map and every missing level on the way, then replaces what is at the last name. With
// an empty path only the outer map is created and v is dropped.
void SetNestedField(std::optional<ValueMap>* obj, Path path, Value v) {
  if (!*obj) obj->emplace();
  ValueMap* cur = &**obj;
  size_t i = 0, n = path.size();
  for (std::string_view name : path) {
    // The last name receives the value; the names before it only lead there. With two names, i is
    // 1 at the first, which descends, and 2 at the second, which stores.
    if (++i == n) {
      (*cur)[std::string(name)] = std::move(v);
      return;
    }
    Value& next = (*cur)[std::string(name)];
    // A non-map value in the middle of the path is overwritten: setting metadata.name where
    // metadata is "x" discards the "x".
    if (!next.is_map()) next = Value(ValueMap{});
    cur = &next.as_map();
  }
}

runtime::GroupVersionKind Unstructured::GroupVersionKind() const { return GVKOf(Object); }
void Unstructured::SetGroupVersionKind(const runtime::GroupVersionKind& gvk) { SetGVK(&Object, gvk); }
// Matches the exact key "items" with any value, null included. The decoder's own test, IsItemsKey,
// also accepts other letter cases.
bool Unstructured::IsList() const { return Object && Object->count("items") > 0; }
// Returns the live map, so edits through the reference change the object. Calling it on an object
// without a map gives it an empty one, which is then written as {} rather than null.
ValueMap& Unstructured::UnstructuredContent() {
  if (!Object) Object.emplace();
  return *Object;
}

// Each use defines one getter and setter pair; the arguments after Name are the path from the top
// of the document. The getter follows NestedString, so it gives "" for a value that is missing or
// not a string.
#define UNICORV_STRING_ACCESSOR(Name, ...)                                                            \
  std::string Unstructured::Get##Name() const { return NestedString(Object, {__VA_ARGS__}); }         \
  void Unstructured::Set##Name(std::string v) { SetNestedField(&Object, {__VA_ARGS__}, Value(std::move(v))); }
UNICORV_STRING_ACCESSOR(APIVersion, "apiVersion")
UNICORV_STRING_ACCESSOR(Kind, "kind")
UNICORV_STRING_ACCESSOR(Namespace, "metadata", "namespace")
UNICORV_STRING_ACCESSOR(Name, "metadata", "name")
UNICORV_STRING_ACCESSOR(GenerateName, "metadata", "generateName")
UNICORV_STRING_ACCESSOR(UID, "metadata", "uid")
UNICORV_STRING_ACCESSOR(ResourceVersion, "metadata", "resourceVersion")
UNICORV_STRING_ACCESSOR(SelfLink, "metadata", "selfLink")
UNICORV_STRING_ACCESSOR(ClusterName, "metadata", "clusterName")
#undef UNICORV_STRING_ACCESSOR

int64_t Unstructured::GetGeneration() const { return NestedInt64(Object, {"metadata", "generation"}); }
void Unstructured::SetGeneration(int64_t v) { SetNestedField(&Object, {"metadata", "generation"}, Value(v)); }

Time Unstructured::GetCreationTimestamp() const { return ParseTime(Object, {"metadata", "creationTimestamp"}); }
void Unstructured::SetCreationTimestamp(const Time& t) {
  SetNestedField(&Object, {"metadata", "creationTimestamp"}, Value(t.MarshalQueryParameter()));
}
std::optional<Time> Unstructured::GetDeletionTimestamp() const {
  Time t = ParseTime(Object, {"metadata", "deletionTimestamp"});
  // The zero time also stands for text that could not be parsed, so a malformed deletion timestamp
  // reads as not set.
  if (t.IsZero()) return std::nullopt;
  return t;
}
void Unstructured::SetDeletionTimestamp(const std::optional<Time>& t) {
  // Clearing leaves the key in the map with a null value, which is written out as null, not
  // omitted.
  SetNestedField(&Object, {"metadata", "deletionTimestamp"}, t ? Value(t->MarshalQueryParameter()) : Value());
}
std::optional<int64_t> Unstructured::GetDeletionGracePeriodSeconds() const {
  // Stays optional so that a period of 0 is not confused with no period.
  return NestedInt64Pointer(Object, {"metadata", "deletionGracePeriodSeconds"});
}
void Unstructured::SetDeletionGracePeriodSeconds(std::optional<int64_t> v) {
  SetNestedField(&Object, {"metadata", "deletionGracePeriodSeconds"}, v ? Value(*v) : Value());
}
// A present but empty map is returned as an empty map, not as absent; the same holds for
// annotations and finalizers.
std::optional<std::map<std::string, std::string>> Unstructured::GetLabels() const {
  return NestedMap(Object, {"metadata", "labels"});
}
void Unstructured::SetLabels(const std::map<std::string, std::string>& v) {
  SetNestedMap(&Object, {"metadata", "labels"}, v);
}
std::optional<std::map<std::string, std::string>> Unstructured::GetAnnotations() const {
  return NestedMap(Object, {"metadata", "annotations"});
}
void Unstructured::SetAnnotations(const std::map<std::string, std::string>& v) {
  SetNestedMap(&Object, {"metadata", "annotations"}, v);
}
std::optional<std::vector<std::string>> Unstructured::GetFinalizers() const {
  return NestedSlice(Object, {"metadata", "finalizers"});
}
void Unstructured::SetFinalizers(const std::vector<std::string>& v) {
  SetNestedSlice(&Object, {"metadata", "finalizers"}, v);
}

std::optional<Initializers> Unstructured::GetInitializers() const {
  const Value* v = NestedField(Object, {"metadata", "initializers"});
  if (!v || !v->is_map()) return std::nullopt;
  Initializers out;
  base::Status st = conversion::unstructured::DefaultConverter().FromUnstructured(v->as_map(), &out);
  // A failed conversion is reported through HandleError, not to the caller, who still gets
  // whatever the converter had filled in.
  if (!st.ok()) {
    util::runtime::HandleError(base::InvalidArgument("unable to retrieve initializers for object: " + st.message()));
  }
  return out;
}

void Unstructured::SetInitializers(const std::optional<Initializers>& v) {
  if (!v) {
    SetNestedField(&Object, {"metadata", "initializers"}, Value());
    return;
  }
  ValueMap m;
  base::Status st = conversion::unstructured::DefaultConverter().ToUnstructured(*v, &m);
  if (!st.ok()) {
    util::runtime::HandleError(base::InvalidArgument("unable to retrieve initializers for object: " + st.message()));
  }
  SetNestedField(&Object, {"metadata", "initializers"}, Value(std::move(m)));
}

// Short name for error and log messages: kind Pod, namespace default and name web give "Pod
// default/web"; with neither kind nor namespace it is "object web".
std::string Unstructured::Describe() const {
  std::string ns = GetNamespace();
  std::string kind = GetKind();
  return fmt::format("{} {}{}", kind.empty() ? "object" : kind, ns.empty() ? "" : ns + "/", GetName());
}

namespace {

// Element i of metadata.ownerReferences of the object `who` describes.
base::Result<OwnerReference> ExtractOwnerReference(const ValueMap& m, size_t i, const std::string& who) {
  OwnerReference ref;
  // Pairs each key with its destination, so one loop applies the same checks to all four. A
  // missing or null member leaves the string empty.
  struct Text {
    const char* key;
    std::string* dst;
  } texts[] = {{"apiVersion", &ref.APIVersion}, {"kind", &ref.Kind}, {"name", &ref.Name}, {"uid", &ref.UID}};
  for (const Text& t : texts) {
    auto it = m.find(t.key);
    if (it == m.end() || it->second.is_null()) continue;
    // Stricter than NestedString: a value of the wrong type fails the whole read, as losing part
    // of an owner reference would change what it refers to.
    if (!it->second.is_string()) {
      return base::InvalidArgument(
          fmt::format("metadata.ownerReferences[{}].{} of {} is not a string", i, t.key, who));
    }
    *t.dst = it->second.as_string();
  }
  // A missing or null flag stays unset, which is distinct from an explicit false.
  struct Flag {
    const char* key;
    std::optional<bool>* dst;
  } flags[] = {{"controller", &ref.Controller}, {"blockOwnerDeletion", &ref.BlockOwnerDeletion}};
  for (const Flag& f : flags) {
    auto it = m.find(f.key);
    if (it == m.end() || it->second.is_null()) continue;
    if (it->second.type() != Value::Type::kBool) {
      return base::InvalidArgument(
          fmt::format("metadata.ownerReferences[{}].{} of {} is not a boolean", i, f.key, who));
    }
    *f.dst = it->second.as_bool();
  }
  return ref;
}

// The map of one owner reference: the four texts always, the flags when set.
ValueMap SetOwnerReference(const OwnerReference& r) {
  ValueMap m;
  m["apiVersion"] = r.APIVersion;
  m["kind"] = r.Kind;
  m["name"] = r.Name;
  m["uid"] = r.UID;
  // Tests whether the flag is set, not its value, so a stored false is written too.
  if (r.Controller) m["controller"] = *r.Controller;
  if (r.BlockOwnerDeletion) m["blockOwnerDeletion"] = *r.BlockOwnerDeletion;
  return m;
}

}  // namespace

// A missing or null field is an empty result, but a malformed one is an error, and then none of
// the references read so far are returned.
base::Result<std::vector<OwnerReference>> Unstructured::GetOwnerReferences() const {
  const Value* v = NestedField(Object, {"metadata", "ownerReferences"});
  if (v == nullptr) {
    UNICORV_V(6)("cannot find field metadata.ownerReferences in {}", Describe());
    return std::vector<OwnerReference>{};
  }
  if (!v->is_list()) {
    return base::InvalidArgument("expect metadata.ownerReferences to be a slice in " + Describe());
  }
  std::vector<OwnerReference> out;
  // Capacity is one more than the element count, so one reference can be appended without
  // reallocating.
  out.reserve(v->as_list().size() + 1);
  for (size_t i = 0; i < v->as_list().size(); ++i) {
    const Value& e = v->as_list()[i];
    if (!e.is_map()) {
      return base::InvalidArgument("expect element metadata.ownerReferences to be a map[string]interface{} in " +
                                   Describe());
    }
    UNICORV_ASSIGN_OR_RETURN(OwnerReference ref, ExtractOwnerReference(e.as_map(), i, Describe()));
    out.push_back(std::move(ref));
  }
  return out;
}

// Replaces the whole list. An empty vector is stored as [], which GetOwnerReferences reads the
// same as a missing field.
void Unstructured::SetOwnerReferences(const std::vector<OwnerReference>& refs) {
  ValueList list;
  for (const OwnerReference& r : refs) list.emplace_back(SetOwnerReference(r));
  SetNestedField(&Object, {"metadata", "ownerReferences"}, Value(std::move(list)));
}

runtime::GroupVersionKind UnstructuredList::GroupVersionKind() const { return GVKOf(Object); }
void UnstructuredList::SetGroupVersionKind(const runtime::GroupVersionKind& gvk) { SetGVK(&Object, gvk); }

// Builds "items" afresh from Items; an element without a map becomes null, which keeps the
// positions of the others.
ValueMap UnstructuredList::UnstructuredContent() {
  ValueList items;
  for (const Unstructured& u : Items) items.push_back(u.Object ? Value(*u.Object) : Value());
  // Without a map the result is built separately and the list keeps none. Otherwise "items" is
  // also stored in the list's own map, where it goes stale once Items changes; Encode avoids that
  // side effect by working on a copy.
  if (!Object) {
    ValueMap m;
    m["items"] = Value(std::move(items));
    return m;
  }
  (*Object)["items"] = Value(std::move(items));
  return *Object;
}

std::string UnstructuredList::GetAPIVersion() const { return NestedString(Object, {"apiVersion"}); }
void UnstructuredList::SetAPIVersion(std::string v) { SetNestedField(&Object, {"apiVersion"}, Value(std::move(v))); }
std::string UnstructuredList::GetKind() const { return NestedString(Object, {"kind"}); }
void UnstructuredList::SetKind(std::string v) { SetNestedField(&Object, {"kind"}, Value(std::move(v))); }
std::string UnstructuredList::GetResourceVersion() const { return NestedString(Object, {"metadata", "resourceVersion"}); }
void UnstructuredList::SetResourceVersion(std::string v) {
  SetNestedField(&Object, {"metadata", "resourceVersion"}, Value(std::move(v)));
}
std::string UnstructuredList::GetSelfLink() const { return NestedString(Object, {"metadata", "selfLink"}); }
void UnstructuredList::SetSelfLink(std::string v) {
  SetNestedField(&Object, {"metadata", "selfLink"}, Value(std::move(v)));
}

// Parses completely before touching u, so bad JSON or a wrong top-level type leaves it as it was.
// The new map replaces the old one, with no merging. The kind is not checked here; callers do
// that.
base::Status UnstructuredJSONScheme::DecodeToUnstructured(std::string_view data, Unstructured* u) const {
  Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(data, &v, limits_));
  if (v.is_null()) {
    u->Object.reset();
  } else if (v.is_map()) {
    u->Object = std::move(v.as_map());
  } else {
    return base::InvalidArgument("json: cannot unmarshal " + std::string(reflect::ValueTypeName(v.type())) +
                                 " into an unstructured object");
  }
  return base::OkStatus();
}

// Unlike the object form, this merges the document's members into the map the list already has,
// while Items is replaced. Errors up to the check of "items" leave the list unchanged; a bad
// element is found only after the merge.
base::Status UnstructuredJSONScheme::DecodeToList(std::string_view data, UnstructuredList* l) const {
  Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(data, &v, limits_));
  if (!v.is_map() && !v.is_null()) {
    return base::InvalidArgument("json: cannot unmarshal " + std::string(reflect::ValueTypeName(v.type())) +
                                 " into an unstructured list");
  }
  ValueList raw_items;
  if (v.is_map()) {
    ValueMap& m = v.as_map();
    // The items come from "items", or from a member spelt in other letter
    // case when there is none: such a document was taken for a list, so its
    // items must not be lost. Only the exact member leaves the map.
    auto it = m.find("items");
    // Must be recorded before the fallback search reassigns it, since it decides below whether the
    // member is moved and erased or copied and kept.
    bool exact = it != m.end();
    if (!exact) {
      it = std::find_if(m.begin(), m.end(), [](const auto& kv) { return IsItemsKey(kv.first); });
    }
    if (it != m.end()) {
      if (it->second.is_list()) {
        // The exact member is about to be erased, so its elements can be moved out. One in another
        // spelling stays in the map and must be copied.
        raw_items = exact ? std::move(it->second.as_list()) : it->second.as_list();
      } else if (!it->second.is_null()) {
        // A null "items" passes as an empty list; any other non-list value is refused.
        return base::InvalidArgument("json: cannot unmarshal " +
                                     std::string(reflect::ValueTypeName(it->second.type())) + " into items");
      }
      if (exact) m.erase(it);
    }
    if (!l->Object) l->Object.emplace();
    // Members the document does not mention survive: a list that already has metadata keeps it
    // when the document holds only kind and items.
    for (auto& [k, x] : v.as_map()) (*l->Object)[k] = std::move(x);
    // An "items" left in the map by UnstructuredContent would still hold the
    // old items, not the ones read here.
    l->Object->erase("items");
  } else {
    l->Object.reset();  // null: no members at all, as for an object
  }
  // Read after the merge, so a document without its own kind or apiVersion uses the values the
  // list already had.
  std::string api = l->GetAPIVersion();
  std::string kind = l->GetKind();
  std::string item_kind = kind;
  // Derives the element kind from the list kind: "PodList" gives "Pod", and a kind without the
  // suffix is used as it is. The length test comes first because size() - 4 would wrap around for
  // shorter names.
  if (item_kind.size() >= 4 && item_kind.compare(item_kind.size() - 4, 4, "List") == 0) {
    item_kind.resize(item_kind.size() - 4);
  }
  l->Items.clear();
  for (Value& item : raw_items) {
    Unstructured u;
    if (item.is_map()) {
      u.Object = std::move(item.as_map());
    } else if (!item.is_null()) {
      // Returning here leaves the merged members and the elements before this one in the list.
      return base::InvalidArgument("json: cannot unmarshal " + std::string(reflect::ValueTypeName(item.type())) +
                                   " into a list item");
    }
    // Elements are stamped only when both values are empty; one that has either is left as
    // written. A null element gains a map here, because SetKind creates it.
    if (u.GetKind().empty() && u.GetAPIVersion().empty()) {
      u.SetKind(item_kind);
      u.SetAPIVersion(api);
    }
    l->Items.push_back(std::move(u));
  }
  return base::OkStatus();
}

base::Result<runtime::DecodeResult> UnstructuredJSONScheme::Decode(std::string_view data,
                                                                   const runtime::GroupVersionKind* defaults,
                                                                   const runtime::ObjectPtr& into) const {
  // A null pointer and an object holding nothing both mean that there is no target, so the type is
  // chosen from the document.
  if (into && !into->empty()) return DecodeInto(data, into);
  return DecodeNew(data);
}

// The target must be non-null and hold an object, which Decode checks first. It is filled before
// the kind is checked, so a missing-kind error leaves it changed. On success the result is the
// same pointer as into.
base::Result<runtime::DecodeResult> UnstructuredJSONScheme::DecodeInto(std::string_view data,
                                                                       const runtime::ObjectPtr& into) const {
  runtime::GroupVersionKind gvk;
  // This holder does not say which type to read, so DecodeNew chooses, and the decoded object
  // replaces everything the holder had.
  if (auto* vo = into->As<runtime::VersionedObjects>()) {
    UNICORV_ASSIGN_OR_RETURN(runtime::DecodeResult r, DecodeNew(data));
    vo->Objects = {*r.object};
    return runtime::DecodeResult{into, r.kind};
  }
  if (auto* l = into->As<UnstructuredList>()) {
    UNICORV_RETURN_IF_ERROR(DecodeToList(data, l));
    gvk = l->GroupVersionKind();
    if (gvk.Kind.empty()) return runtime::NewMissingKindErr("the unstructured list");
  } else if (auto* u = into->As<Unstructured>()) {
    UNICORV_RETURN_IF_ERROR(DecodeToUnstructured(data, u));
    gvk = u->GroupVersionKind();
    if (gvk.Kind.empty()) return runtime::NewMissingKindErr("the unstructured object");
  } else {
    // As the plain JSON reader: a member in other letter case fills the
    // field when no member matches it exactly.
    reflect::JsonDecodeOptions opts{.limits = limits_, .case_insensitive_fallback = true};
    UNICORV_RETURN_IF_ERROR(reflect::DecodeJson(data, into->type(), into->record(), opts));
    gvk = into->Kind();
    if (gvk.Kind.empty()) return runtime::NewMissingKindErr("the " + into->TypeName());
  }
  return runtime::DecodeResult{into, gvk};
}

// The first parse only decides between object and list; the chosen decoder then parses the same
// text again.
base::Result<runtime::DecodeResult> UnstructuredJSONScheme::DecodeNew(std::string_view data) const {
  // A document with "items" is a list.
  Value probe;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(data, &probe, limits_));
  // Null is let through and read as an object without a map, which then fails for want of a kind.
  if (!probe.is_map() && !probe.is_null()) {
    return base::InvalidArgument("json: cannot unmarshal " + std::string(reflect::ValueTypeName(probe.type())) +
                                 " into an unstructured object");
  }
  bool is_list = false;
  if (probe.is_map()) {
    for (const auto& [k, x] : probe.as_map()) {
      // Any letter case counts, matching the fallback in DecodeToList; if the two tests differed,
      // a document taken for a list could lose its elements.
      if (IsItemsKey(k)) is_list = true;
    }
  }
  runtime::GroupVersionKind gvk;
  if (is_list) {
    UnstructuredList l;
    UNICORV_RETURN_IF_ERROR(DecodeToList(data, &l));
    gvk = l.GroupVersionKind();
    if (gvk.Kind.empty()) return runtime::NewMissingKindErr("the unstructured list");
    return runtime::DecodeResult{runtime::MakeObject(std::move(l)), gvk};
  }
  Unstructured u;
  UNICORV_RETURN_IF_ERROR(DecodeToUnstructured(data, &u));
  gvk = u.GroupVersionKind();
  if (gvk.Kind.empty()) return runtime::NewMissingKindErr("the unstructured object");
  return runtime::DecodeResult{runtime::MakeObject(std::move(u)), gvk};
}

// Appends to out and never clears it.
base::Status UnstructuredJSONScheme::Encode(const runtime::Object& obj, std::string* out) const {
  if (obj.empty()) return base::InvalidArgument("cannot encode an absent object");
  // Raw bytes go out exactly as held, without the newline that ends the other forms.
  if (const auto* u = obj.As<runtime::Unknown>()) {
    out->append(u->Raw.data);
    return base::OkStatus();
  }
  if (const auto* l = obj.As<UnstructuredList>()) {
    UnstructuredList copy = *l;  // the caller's list keeps its map as it was
    UNICORV_RETURN_IF_ERROR(WriteMap(copy.UnstructuredContent(), out));
  } else if (const auto* u = obj.As<Unstructured>()) {
    UNICORV_RETURN_IF_ERROR(WriteMap(u->Object, out));
  } else {
    UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(obj.type(), obj.record(), out, {}));
  }
  out->push_back('\n');
  return base::OkStatus();
}

// Built on the first call and shared by all callers, which is why it is handed out as const.
const UnstructuredJSONScheme& UnstructuredJSONSchemeInstance() {
  static const UnstructuredJSONScheme s;
  return s;
}

// Copies the map as it stands, apiVersion and kind included; both sides must be Unstructured.
// Lists are refused.
base::Status UnstructuredObjectConverter::Convert(const runtime::Object& in, runtime::Object* out, const void*) const {
  const Unstructured* src = in.As<Unstructured>();
  if (src == nullptr) {
    return base::InvalidArgument(fmt::format("input type {} in not valid for unstructured conversion", in.TypeName()));
  }
  // A null out is folded into the wrong-type case, and the message names it "<nil>".
  Unstructured* dst = out ? out->As<Unstructured>() : nullptr;
  if (dst == nullptr) {
    return base::InvalidArgument(fmt::format("output type {} in not valid for unstructured conversion",
                                             out ? out->TypeName() : "<nil>"));
  }
  dst->Object = src->Object;
  return base::OkStatus();
}

// Fails for every input, since a generic map carries no knowledge of which field labels its kind
// supports.
base::Result<std::pair<std::string, std::string>> UnstructuredObjectConverter::ConvertFieldLabel(
    std::string_view, std::string_view, std::string_view, std::string_view) const {
  return base::InvalidArgument("unstructured cannot convert field labels");
}

// Changes the object in place and returns the same pointer, so other holders of it see the new
// version. Only the group, version and kind are rewritten; for a list, the elements keep their
// own.
base::Result<runtime::ObjectPtr> UnstructuredObjectConverter::ConvertToVersion(
    const runtime::ObjectPtr& in, const runtime::GroupVersioner& target) const {
  runtime::GroupVersionKind gvk;
  if (auto* u = in->As<Unstructured>()) {
    gvk = u->GroupVersionKind();
  } else if (auto* l = in->As<UnstructuredList>()) {
    gvk = l->GroupVersionKind();
  } else {
    gvk = in->Kind();
  }
  // With nothing to convert from, the object is returned unchanged rather than refused. This
  // includes a generic object whose apiVersion does not parse, as GVKOf then gives an empty
  // result.
  if (gvk.Empty()) return in;
  // The target sees one candidate and either picks the kind to stamp or declines, which leaves the
  // object untouched.
  auto [picked, ok] = target.KindForGroupVersionKinds({gvk});
  if (!ok) {
    return base::InvalidArgument(fmt::format("{} is unstructured and is not suitable for converting to {}",
                                             gvk.String(), base::strings::Quote(target.String())));
  }
  if (auto* u = in->As<Unstructured>()) {
    u->SetGroupVersionKind(picked);
  } else if (auto* l = in->As<UnstructuredList>()) {
    l->SetGroupVersionKind(picked);
  } else {
    in->GetObjectKind().SetGroupVersionKind(picked);
  }
  return in;
}

// The object and the list are separate types to the serializer, so each needs its own entry.
void RegisterUnstructuredTypes() {
  runtime::serializer::versioning::RegisterPassThroughType(reflect::TypeOf<Unstructured>());
  runtime::serializer::versioning::RegisterPassThroughType(reflect::TypeOf<UnstructuredList>());
}

}  // namespace unicorv::machinery::apis::meta::v1::unstructured
