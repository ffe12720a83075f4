/*
 * Turns JSON documents into custom resources and lists, and back. Reading takes the type header
 * and metadata out of the parsed map into typed fields and keeps the remaining members in Rest;
 * writing lays the typed fields over a copy of those members. The same two functions sit behind
 * the record's reflection hooks, so a resource read as a list item is treated like one decoded
 * alone. The codec on top picks the target type, fills it, and refuses a result that has no kind.
 */
#include "extensions-server/registry/customresource/types.h"

#include "machinery/conversion/unstructured/converter.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/json_io.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::extensions_server::registry::customresource {

namespace reflect = ::unicorv::machinery::reflect;
namespace unstructured = ::unicorv::machinery::conversion::unstructured;

namespace {

// Text that does not parse, or is not an object, returns before *cr is touched. Errors after that
// point can leave it reset and partly filled, so callers must not use the target after a failure.
base::Status ReadDocument(std::string_view raw, CustomResource* cr) {
  reflect::Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(raw, &v));
  if (!v.is_map()) return base::InvalidArgument("a custom resource must be a JSON object");
  reflect::ValueMap& m = v.as_map();
  *cr = CustomResource{};
  // Moves one text member out of the map. An absent or null member leaves the field empty, while
  // another type is an error: {"kind":3} gives "kind must be a string". The erase keeps the member
  // from turning up in Rest as well.
  auto take_text = [&m](const char* key, std::string* out) -> base::Status {
    auto it = m.find(key);
    if (it == m.end()) return base::OkStatus();
    if (it->second.is_string()) {
      *out = it->second.as_string();
    } else if (!it->second.is_null()) {
      return base::InvalidArgument(std::string(key) + " must be a string");
    }
    m.erase(it);
    return base::OkStatus();
  };
  UNICORV_RETURN_IF_ERROR(take_text("apiVersion", &cr->TypeMeta.APIVersion));
  UNICORV_RETURN_IF_ERROR(take_text("kind", &cr->TypeMeta.Kind));
  // Null metadata counts as absent: ObjectMeta stays at its default and the key is still erased.
  if (auto it = m.find("metadata"); it != m.end()) {
    if (it->second.is_map()) {
      UNICORV_RETURN_IF_ERROR(unstructured::DefaultConverter().FromUnstructured(it->second.as_map(), &cr->ObjectMeta));
    } else if (!it->second.is_null()) {
      return base::InvalidArgument("metadata must be an object");
    }
    m.erase(it);
  }
  // This has to follow the three erasures. From a document with kind, metadata, spec and status,
  // only spec and status are left to move.
  cr->Rest.Members = std::move(m);
  return base::OkStatus();
}

base::Status WriteDocument(const CustomResource& cr, reflect::JsonWriter& w) {
  // Works on a copy, since cr is const. The typed fields are assigned afterwards, so they win over
  // a member of the same name in Rest.
  reflect::ValueMap m = cr.Rest.Members;
  m["apiVersion"] = cr.TypeMeta.APIVersion;
  m["kind"] = cr.TypeMeta.Kind;
  reflect::ValueMap meta;
  UNICORV_RETURN_IF_ERROR(unstructured::DefaultConverter().ToUnstructured(cr.ObjectMeta, &meta));
  m["metadata"] = std::move(meta);
  return reflect::WriteJsonValue(reflect::Value(std::move(m)), w);
}

const reflect::LeafOps kContentOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      (void)reflect::WriteJsonValue(reflect::Value(static_cast<const Content*>(v)->Members), w);
    },
    .read_json = [](reflect::JsonReader& r, void* v) -> base::Status {
      std::string_view raw;
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      reflect::Value val;
      UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(raw, &val));
      // Unlike ReadDocument, a value that is not an object is no error here; it becomes an empty
      // member map.
      static_cast<Content*>(v)->Members = val.is_map() ? std::move(val.as_map()) : reflect::ValueMap{};
      return base::OkStatus();
    },
};

const reflect::LeafOps kCustomResourceOps = {
    .read_json = [](reflect::JsonReader& r, void* v) -> base::Status {
      std::string_view raw;
      // ReadDocument parses a whole document from text, so the hook hands it the raw text of the
      // value instead of reading member by member.
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      return ReadDocument(raw, static_cast<CustomResource*>(v));
    },
    .write_json_checked = [](const void* v, reflect::JsonWriter& w) -> base::Status {
      // The checked hook returns a status, which lets a failed metadata conversion in
      // WriteDocument be reported.
      return WriteDocument(*static_cast<const CustomResource*>(v), w);
    },
};

}  // namespace

UNICORV_LEAF(Content, kContentOps)
UNICORV_RECORD_WITH_CODEC(CustomResource, kCustomResourceOps,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Rest, "-").NoProto())
UNICORV_RECORD(CustomResourceList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Result<runtime::DecodeResult> JSONCodec::Decode(std::string_view data, const runtime::GroupVersionKind*,
                                                      const runtime::ObjectPtr& into) const {
  // A given target is filled in place and returned as the result's object.
  runtime::ObjectPtr obj = into;
  if (!obj) {
    reflect::Value probe;
    UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(data, &probe));
    // The mere presence of "items" decides, whatever its value, so {"items":null} makes a list.
    // Text that is not an object, such as [1], gets a resource as its target and is then refused
    // by ReadDocument.
    const bool list = probe.is_map() && probe.as_map().count("items");
    obj = list ? runtime::MakeObject(CustomResourceList{}) : runtime::MakeObject(CustomResource{});
  }
  if (auto* cr = obj->As<CustomResource>()) {
    UNICORV_RETURN_IF_ERROR(ReadDocument(data, cr));
  } else if (auto* l = obj->As<CustomResourceList>()) {
    *l = CustomResourceList{};
    // The reset above keeps content from an earlier use of the target out of the result.
    UNICORV_RETURN_IF_ERROR(reflect::FromJson(data, l));
  } else {
    return base::InvalidArgument("cannot decode a custom resource into " + obj->TypeName());
  }
  runtime::DecodeResult out{obj, std::nullopt};
  runtime::GroupVersionKind gvk = obj->Kind();
  // Defaults do not complete a custom resource: without its own kind it is
  // the client's error, not one found later by the typer.
  if (gvk.Kind.empty()) {
    return runtime::NewMissingKindErr(obj->As<CustomResource>() ? "the custom resource" : "the custom resource list");
  }
  out.kind = gvk;
  return out;
}

base::Status JSONCodec::Encode(const runtime::Object& obj, std::string* out) const {
  if (obj.As<CustomResource>() == nullptr && obj.As<CustomResourceList>() == nullptr) {
    return base::InvalidArgument("cannot encode " + obj.TypeName() + " as a custom resource");
  }
  UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(obj.type(), obj.record(), out));
  // Each encoded document ends in a newline, added only once encoding has succeeded.
  out->push_back('\n');
  return base::OkStatus();
}

const JSONCodec& JSONCodecInstance() {
  static const auto* c = new JSONCodec();
  return *c;
}

}  // namespace unicorv::extensions_server::registry::customresource
