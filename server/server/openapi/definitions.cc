/*
 * Gives each type reachable from the registered kinds a canonical name and writes its Swagger
 * schema. The CanonicalNames constructor walks the shared metadata records, the version record and
 * then the kinds of the schemes, filling two maps: type to name, and name to type. The first walk
 * to reach a type fixes its name, so the order of the walks is part of the result. Build later
 * goes through the second map, using SchemaWriter for records, which writes nested named types as
 * references and notes them as dependencies.
 */
#include "server/server/openapi/definitions.h"

#include <tuple>
#include <vector>

#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/openapi/openapi.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/version/version.h"

namespace unicorv::server::server::openapi {
namespace {

namespace reflect = machinery::reflect;
namespace metav1 = machinery::apis::meta::v1;
using reflect::Kind;
using rapidjson::Value;
using Alloc = rapidjson::Document::AllocatorType;

constexpr std::string_view kMetaPackage = "cvz.internal/machinery/pkg/apis/meta/v1";
constexpr std::string_view kVersionPackage = "cvz.internal/machinery/pkg/version";

// Value types with their own JSON form: where they live and how they read.
struct LeafRow {
  std::string_view name, package, type, format;
};
// Matched by bare type name. An empty format means that no format member is written, and an array
// row gets string items in Build.
constexpr LeafRow kLeaves[] = {
    {"Time", kMetaPackage, "string", "date-time"},
    {"MicroTime", kMetaPackage, "string", "date-time"},
    {"Duration", kMetaPackage, "string", ""},
    {"GroupVersion", kMetaPackage, "string", ""},
    {"Verbs", kMetaPackage, "array", ""},
    {"Unstructured", kMetaPackage, "object", ""},
    {"UnstructuredList", kMetaPackage, "object", ""},
    {"Quantity", "cvz.internal/machinery/pkg/api/resource", "string", ""},
    {"IntOrString", "cvz.internal/machinery/pkg/util/intstr", "string", "int-or-string"},
    {"Object", "cvz.internal/machinery/pkg/runtime", "object", ""},
};
// The kind test comes first so that an ordinary record that happens to share a name such as
// "Object" is not taken for a leaf. Null also comes back for a leaf type without a row.
const LeafRow* Leaf(const reflect::TypeInfo* t) {
  if (t->kind != Kind::kLeaf && !(t->kind == Kind::kRecord && t->leaf)) return nullptr;
  for (const LeafRow& r : kLeaves) {
    if (r.name == t->name) return &r;
  }
  return nullptr;
}

// Types of these two kinds get a definition of their own; the others are written in place where
// they are used.
bool Named(const reflect::TypeInfo* t) { return t->kind == Kind::kRecord || t->kind == Kind::kLeaf; }

// Passing the allocator makes rapidjson copy the characters, so the value does not depend on the
// life of s.
Value Str(std::string_view s, Alloc& a) { return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a); }

// Writes the values of one definition. The allocator must belong to the document that receives
// them, and the names found along the way are appended to that definition's dependency list.
class SchemaWriter {
 public:
  SchemaWriter(const CanonicalNames& names, const ReferenceCallback& ref, Alloc& a, std::vector<std::string>& deps)
      : names_(names), ref_(ref), a_(a), deps_(deps) {}

  // Recursion goes through containers only and ends at a named type, which gives just a reference,
  // so a record that contains itself is no problem. A map of lists of a record becomes
  // {"type":"object","additionalProperties":{"type":"array","items":{"$ref":...}}}.
  Value Of(const reflect::TypeInfo* t) {
    Value v(rapidjson::kObjectType);
    switch (t->kind) {
      case Kind::kOptional:
        return Of(t->elem);
      case Kind::kList:
        v.AddMember("type", "array", a_);
        v.AddMember("items", Of(t->elem), a_);
        return v;
      case Kind::kMap:
        v.AddMember("type", "object", a_);
        v.AddMember("additionalProperties", Of(t->elem), a_);
        return v;
      case Kind::kRecord:
      case Kind::kLeaf: {
        std::string canonical = names_.Name(t);
        // A type used by several members is listed once, in the order first met.
        if (std::find(deps_.begin(), deps_.end(), canonical) == deps_.end()) deps_.push_back(canonical);
        v.AddMember("$ref", Str(ref_(canonical), a_), a_);
        return v;
      }
      default: {
        auto tf = machinery::openapi::GetOpenAPITypeFormat(t->kind == Kind::kBytes ? "[]byte"
                                                                                  : reflect::KindName(t->kind));
        v.AddMember("type", Str(tf.type, a_), a_);
        if (!tf.format.empty()) v.AddMember("format", Str(tf.format, a_), a_);
        return v;
      }
    }
  }

  // A record: its JSON members (inline members flattened) and the ones a
  // writer always sends.
  Value Record(const reflect::TypeInfo* t) {
    Value v(rapidjson::kObjectType);
    Value props(rapidjson::kObjectType), required(rapidjson::kArrayType);
    for (const reflect::JsonMember& m : t->record->json_members) {
      const reflect::Field* f = m.field;
      // AddMember does not look for duplicates, so this check keeps names unique: the first member
      // of a name wins.
      if (f->skip_json() || m.name.empty() || props.HasMember(std::string(m.name).c_str())) continue;
      props.AddMember(Str(m.name, a_), Of(f->type()), a_);
      // Any one of the three marks is enough to keep a member out of the required list.
      bool optional = f->omit_empty() || (f->flags & reflect::kOptionalTag) || f->type()->kind == Kind::kOptional;
      if (!optional) required.PushBack(Str(m.name, a_), a_);
    }
    // Left out when empty, because Swagger 2.0 takes JSON Schema's rule that a required array has
    // at least one entry.
    if (!required.Empty()) v.AddMember("required", required, a_);
    v.AddMember("properties", props, a_);
    return v;
  }

 private:
  const CanonicalNames& names_;
  const ReferenceCallback& ref_;
  Alloc& a_;
  std::vector<std::string>& deps_;
};

}  // namespace

// Group "batch.example.org" with version "v1" gives "cvz.internal/corvane/pkg/apis/batch/v1"; a
// group without a dot is used whole. The internal version adds no last segment, except in the meta
// group, which returns early.
std::string PackageOf(const machinery::runtime::GroupVersion& gv) {
  if (gv.Group == "meta.cvz.internal") return "cvz.internal/machinery/pkg/apis/meta/" + gv.Version;
  std::string pkg = gv.Group.empty() ? "cvz.internal/corvane/pkg/api"
                                     : "cvz.internal/corvane/pkg/apis/" + gv.Group.substr(0, gv.Group.find('.'));
  if (gv.Version != machinery::runtime::kAPIVersionInternal) pkg += "/" + gv.Version;
  return pkg;
}

CanonicalNames::CanonicalNames(const std::vector<const machinery::runtime::Scheme*>& schemes) {
  // The shared metadata records first, so no group claims them.
  for (const reflect::TypeInfo* t :
       {reflect::TypeOf<metav1::ObjectMeta>(), reflect::TypeOf<metav1::ListMeta>(), reflect::TypeOf<metav1::Status>(),
        reflect::TypeOf<metav1::WatchEvent>(), reflect::TypeOf<metav1::DeleteOptions>(),
        reflect::TypeOf<metav1::ListOptions>(), reflect::TypeOf<metav1::GetOptions>(),
        reflect::TypeOf<metav1::ExportOptions>(), reflect::TypeOf<metav1::Patch>(),
        reflect::TypeOf<metav1::LabelSelector>(), reflect::TypeOf<metav1::APIResourceList>(),
        reflect::TypeOf<metav1::APIGroupList>(), reflect::TypeOf<metav1::APIVersions>()}) {
    Walk(t, std::string(kMetaPackage));
  }
  // The build version record that "/version" answers.
  Walk(reflect::TypeOf<machinery::version::Info>(), std::string(kVersionPackage));
  // Then the kinds: versioned before internal, by group, version and kind.
  std::vector<std::pair<machinery::runtime::GroupVersionKind, const reflect::TypeInfo*>> kinds;
  for (const auto* s : schemes) {
    for (const auto& [gvk, t] : s->AllKnownTypes()) kinds.emplace_back(gvk, t);
  }
  // False sorts before true, so versioned kinds precede internal ones and the empty group precedes
  // named ones. A type registered under both "" and "batch" at v1 is therefore named after
  // "cvz.internal/corvane/pkg/api/v1".
  auto rank = [](const machinery::runtime::GroupVersionKind& k) {
    return std::make_tuple(k.Version == machinery::runtime::kAPIVersionInternal, k.Group != "", k.Group, k.Version,
                           k.Kind);
  };
  std::sort(kinds.begin(), kinds.end(), [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  for (const auto& [gvk, t] : kinds) Walk(t, PackageOf({gvk.Group, gvk.Version}));
}

// Follows a type down through its fields, passing the package along: a record first reached
// through a parent is named in the parent's package. Leaves with a table row use the package given
// there.
void CanonicalNames::Walk(const reflect::TypeInfo* t, const std::string& package) {
  while (t && (t->kind == Kind::kOptional || t->kind == Kind::kList || t->kind == Kind::kMap)) t = t->elem;
  if (!t || !Named(t) || names_.contains(t)) return;
  const LeafRow* leaf = Leaf(t);
  std::string name = std::string(leaf ? leaf->package : package) + "." + t->name;
  // Two types of one name in one package: the later one is told apart.
  for (int n = 2; by_name_.contains(name); ++n) name = std::string(leaf ? leaf->package : package) + "." + t->name + "_" + std::to_string(n);
  // Entered before the fields are walked, so a record that refers back to itself meets the check
  // above and the recursion ends. A second type named Foo in one package is stored as "Foo_2".
  names_[t] = name;
  by_name_[name] = t;
  // A leaf's JSON form is not made of its fields, so types found only inside it get no definition.
  if (leaf || t->kind != Kind::kRecord || !t->record) return;
  for (const reflect::Field& f : t->record->fields) Walk(f.type(), package);
}

// Types that were not walked, such as plain scalars, fall back to their bare name; t must not be
// null.
std::string CanonicalNames::Name(const reflect::TypeInfo* t) const {
  auto it = names_.find(t);
  return it == names_.end() ? t->name : it->second;
}

// Turns "cvz.internal/machinery/pkg/apis/meta/v1.Status" into "v1.Status". Without a slash, rfind
// gives npos, and adding 1 wraps to 0, which keeps the whole name.
std::string CanonicalNames::ShortName(const reflect::TypeInfo* t) const {
  std::string name = Name(t);
  return name.substr(name.rfind('/') + 1);
}

Definitions CanonicalNames::Build(const ReferenceCallback& ref) const {
  Definitions out;
  for (const auto& [name, t] : by_name_) {
    OpenAPIDefinition def;
    def.schema.SetObject();
    // The schema's own allocator is used throughout, so the values live exactly as long as the
    // definition that holds them.
    Alloc& a = def.schema.GetAllocator();
    SchemaWriter w(*this, ref, a, def.dependencies);
    if (const LeafRow* leaf = Leaf(t)) {
      def.schema.AddMember("type", Str(leaf->type, a), a);
      if (!leaf->format.empty()) def.schema.AddMember("format", Str(leaf->format, a), a);
      if (leaf->type == "array") {
        Value items(rapidjson::kObjectType);
        items.AddMember("type", "string", a);
        def.schema.AddMember("items", items, a);
      }
    } else if (t->kind == Kind::kRecord && t->record) {
      Value v = w.Record(t);
      // Swaps the value alone and leaves the document's allocator in place, which owns the memory
      // of v.
      static_cast<Value&>(def.schema).Swap(v);
    } else {
      // Reached by a leaf without a table row or a record without field information.
      def.schema.AddMember("type", "string", a);
    }
    // Moved because a rapidjson document cannot be copied; the writer, which refers to def, is not
    // used after this.
    out.emplace(name, std::move(def));
  }
  return out;
}

}  // namespace unicorv::server::server::openapi
