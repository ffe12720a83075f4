/*
 * Translates between the JSON documents of a third-party kind and the generic records that stand
 * for them, and answers the kind, resource and creation questions that go with it. Decoding parses
 * the metadata into the record and keeps the document's bytes beside it; encoding parses those
 * bytes again and puts the record's current metadata in place of the old. What is not a record or
 * a list of records mostly goes to a wrapped delegate. The API registry decides which group
 * versions count as third-party.
 */
#include "pkg/registry/extensions/thirdpartyresourcedata/codec.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "machinery/reflect/yaml.h"
#include "machinery/runtime/scheme.h"
#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace reflect = ::unicorv::machinery::reflect;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace ext = ::unicorv::pkg::apis::extensions;

namespace {

// Empty for the empty group version, the version alone for the core group.
std::string GVText(const GroupVersion& gv) {
  // Gives the apiVersion spelling, which the code below also uses to compare group versions: {"",
  // "v1"} becomes "v1" and {"example.com", "v1"} becomes "example.com/v1".
  if (gv.Group.empty() && gv.Version.empty()) return "";
  if (gv.Group.empty()) return gv.Version;
  return gv.Group + "/" + gv.Version;
}

base::Result<reflect::ValueMap> ParseObject(std::string_view data) {
  reflect::Value v;
  if (base::Status st = reflect::ParseJsonValue(data, &v); !st.ok()) return st;
  // An array, a string or another non-object is refused here, so callers can look up members
  // without checking the type again.
  if (!v.is_map()) return base::InvalidArgument("expected a JSON object, got " + std::string(reflect::ValueTypeName(v.type())));
  return std::move(v.as_map());
}

// The kind of a misplaced value, never the value: bodies may hold secrets.
std::string Printed(const reflect::Value* v) {
  // Null stands for a member that is absent, which reads differently from one of the wrong type.
  if (v == nullptr) return "<nil>";
  return "a value of type " + std::string(reflect::ValueTypeName(v->type()));
}

// Fills `out` from a parsed document and its bytes.
base::Status FillRecord(const reflect::ValueMap& m, std::string_view data, ext::ThirdPartyResourceData* out) {
  auto it = m.find("metadata");
  if (it == m.end() || !it->second.is_map()) {
    return base::InvalidArgument("unexpected object for metadata: " + Printed(it == m.end() ? nullptr : &it->second));
  }
  // The metadata goes back to JSON text so that the typed reader can fill an ObjectMeta from it.
  // It is read into a local first: on any failure `out` is still as the caller passed it.
  auto meta_json = reflect::ValueToJson(it->second);
  if (!meta_json.ok()) return meta_json.status();
  metav1::ObjectMeta meta;
  if (base::Status st = reflect::FromJson(*meta_json, &meta); !st.ok()) return st;
  out->ObjectMeta = std::move(meta);
  // This is the version of the record type itself and does not depend on the document's
  // apiVersion, which stays readable in Data.
  out->TypeMeta.APIVersion = "extensions/v1beta1";
  out->Data = reflect::Bytes(std::string(data));
  return base::OkStatus();
}

// The document of a record: its members in key order, "metadata" replaced
// by the record's metadata (written in the record's own field order).
base::Result<std::string> Document(const ext::ThirdPartyResourceData& rec) {
  // Data must still be a JSON object at this point; a record whose bytes do not parse gives an
  // error and no partial document.
  auto m = ParseObject(rec.Data.data);
  if (!m.ok()) return m.status();
  auto meta = reflect::ToJson(rec.ObjectMeta);
  if (!meta.ok()) return meta.status();
  // Dropping the stored copy keeps the member from appearing twice and lets changes made to the
  // record's ObjectMeta reach the output.
  m->erase("metadata");
  std::string out = "{";
  bool first = true;
  bool meta_done = false;
  auto member = [&](const std::string& key, const std::string& json) {
    if (!first) out += ",";
    first = false;
    auto k = reflect::ValueToJson(reflect::Value(key));
    out += (k.ok() ? *k : "\"\"") + ":" + json;
  };
  for (const auto& [key, value] : *m) {
    // Metadata is slipped in before the first key that sorts after it: apiVersion, kind, spec
    // comes out as apiVersion, kind, metadata, spec. This relies on the map iterating in key
    // order.
    if (!meta_done && key > "metadata") {
      member("metadata", *meta);
      meta_done = true;
    }
    auto v = reflect::ValueToJson(value);
    if (!v.ok()) return v.status();
    member(key, *v);
  }
  // Reached with nothing written yet when no key sorts after "metadata", as with apiVersion and
  // kind alone, or when the document had no other members.
  if (!meta_done) member("metadata", *meta);
  return out + "}";
}

struct TypeMeta {
  std::string api_version, kind;
};

base::Result<TypeMeta> ReadTypeMeta(std::string_view json) {
  metav1::TypeMeta tm;
  if (base::Status st = reflect::FromJson(json, &tm); !st.ok()) return st;
  return TypeMeta{tm.APIVersion, tm.Kind};
}

// Asks the registry on each call and caches nothing, so the answer follows what is registered at
// that moment.
bool IsThirdPartyGV(const GroupVersion& gv) { return pkg::api::Registry().IsThirdPartyAPIGroupVersion(gv); }

}  // namespace

base::Result<ThirdPartyObject> IsThirdPartyObject(std::string_view data, const GroupVersionKind* defaults) {
  // With defaults the bytes are not looked at, so even a malformed document gets an answer here
  // and fails later, when it is parsed.
  if (defaults) return ThirdPartyObject{IsThirdPartyGV(defaults->GroupVersionOf()), *defaults};
  std::string json;
  // The text is converted to JSON first so that one type reader serves both formats; a conversion
  // failure is returned as an error, not as "not third-party".
  if (base::Status st = reflect::YamlToJson(data, &json); !st.ok()) return st;
  auto tm = ReadTypeMeta(json);
  if (!tm.ok()) return tm.status();
  auto gv = runtime::schema::ParseGroupVersion(tm->api_version);
  if (!gv.ok()) return gv.status();
  return ThirdPartyObject{IsThirdPartyGV(*gv), {gv->Group, gv->Version, tm->kind}};
}

// ---- codec factory

std::vector<runtime::SerializerInfo> CodecFactory::SupportedMediaTypes() const {
  for (const auto& info : delegate_->SupportedMediaTypes()) {
    // The first JSON entry wins. If the delegate has none, the list is empty and no media type is
    // offered.
    if (info.MediaType == runtime::serializer::kContentTypeJSON) return {info};
  }
  return {};
}

std::shared_ptr<const runtime::Encoder> CodecFactory::EncoderForVersion(
    std::shared_ptr<const runtime::Encoder> encoder, std::shared_ptr<const runtime::GroupVersioner> target) const {
  // `target` reaches the delegate alone. The kind and group version written on lists come from
  // encode_gv_ and kind_, whatever target the caller names.
  return std::make_shared<Encoder>(delegate_->EncoderForVersion(std::move(encoder), std::move(target)),
                                   encode_gv_.WithKind(kind_));
}

std::shared_ptr<const runtime::Decoder> CodecFactory::DecoderToVersion(
    std::shared_ptr<const runtime::Decoder> decoder, std::shared_ptr<const runtime::GroupVersioner> target) const {
  return std::make_shared<Decoder>(delegate_->DecoderToVersion(std::move(decoder), std::move(target)), kind_);
}

// ---- decoder

base::Result<runtime::DecodeResult> Decoder::ReadDocument(std::string_view data) const {
  // The bytes are read twice, once as a generic map for the members and once for the type fields.
  // The type returned comes from the document itself; defaults play no part here.
  auto m = ParseObject(data);
  if (!m.ok()) return m.status();
  auto tm = ReadTypeMeta(data);
  if (!tm.ok()) return tm.status();
  auto gv = runtime::schema::ParseGroupVersion(tm->api_version);
  if (!gv.ok()) return gv.status();
  GroupVersionKind gvk{gv->Group, gv->Version, tm->kind};
  // The suffix picks the branch. With kind_ "Foo", a "Foo" becomes one record, a "FooList" becomes
  // a list, and "Bar" or "BarList" falls through to the error at the end. An empty kind_ accepts
  // either shape under any name.
  if (!tm->kind.ends_with("List")) {
    if (kind_.empty() || kind_ == tm->kind) {
      ext::ThirdPartyResourceData rec;
      if (base::Status st = FillRecord(*m, data, &rec); !st.ok()) return st;
      return runtime::DecodeResult{runtime::MakeObject(std::move(rec)), gvk};
    }
  } else if (kind_.empty() || tm->kind == kind_ + "List") {
    auto items = m->find("items");
    // A missing "items" is an error, while an empty array gives an empty list.
    if (items == m->end() || !items->second.is_list()) {
      return base::InvalidArgument("unexpected object for items: " + Printed(items == m->end() ? nullptr : &items->second));
    }
    ext::ThirdPartyResourceDataList list;
    for (const reflect::Value& item : items->second.as_list()) {
      // An item keeps its re-encoded form, not the received text.
      auto bytes = reflect::ValueToJson(item);
      if (!bytes.ok()) return bytes.status();
      auto im = ParseObject(*bytes);
      if (!im.ok()) return im.status();
      ext::ThirdPartyResourceData rec;
      // One bad item fails the whole list, so a caller never receives a shortened one.
      if (base::Status st = FillRecord(*im, *bytes, &rec); !st.ok()) return st;
      list.Items.push_back(std::move(rec));
    }
    return runtime::DecodeResult{runtime::MakeObject(std::move(list)), gvk};
  }
  return base::InvalidArgument(fmt::format("unexpected kind: {}, expected {}", tm->kind, kind_));
}

base::Result<runtime::DecodeResult> Decoder::Decode(std::string_view data, const GroupVersionKind* defaults,
                                                    const runtime::ObjectPtr& into) const {
  if (!into) {
    // A default kind equal to kind_ settles the matter without asking the registry. Otherwise the
    // group version decides, and a document that is not third-party goes to the delegate with its
    // defaults intact.
    if (defaults && defaults->Kind == kind_) return ReadDocument(data);
    auto is = IsThirdPartyObject(data, defaults);
    if (!is.ok()) return is.status();
    if (is->is) return ReadDocument(data);
    return delegate_->Decode(data, defaults, nullptr);
  }
  // The caller supplies the record to fill. Type checks come before FillRecord, so a mismatch
  // leaves that record untouched.
  if (auto* rec = into->As<ext::ThirdPartyResourceData>()) {
    auto m = ParseObject(data);
    if (!m.ok()) return m.status();
    GroupVersionKind result;
    // Find answers a pointer into the value: it must outlive the lookups.
    const reflect::Value doc(*m);
    // The document's own kind takes precedence and must equal kind_ when that is set. The default
    // is used only if the member is absent, and with neither the decode fails.
    if (const reflect::Value* k = doc.Find("kind")) {
      if (!k->is_string()) return base::InvalidArgument("unexpected object for 'kind': " + Printed(k));
      if (!kind_.empty() && k->as_string() != kind_) {
        return base::InvalidArgument(fmt::format("kind doesn't match, expecting: {}, got {}", kind_, k->as_string()));
      }
      result.Kind = k->as_string();
    } else if (!defaults) {
      return runtime::NewMissingKindErr("the document");
    } else {
      result.Kind = defaults->Kind;
    }
    if (const reflect::Value* v = doc.Find("apiVersion")) {
      if (!v->is_string()) return base::InvalidArgument("unexpected object for 'apiVersion': " + Printed(v));
      // Compared as text against the defaults: with example.com/v1 expected, "example.com/v2" is
      // refused. Without defaults, any apiVersion that parses is accepted.
      if (defaults && v->as_string() != GVText(defaults->GroupVersionOf())) {
        return base::InvalidArgument(fmt::format("version doesn't match, expecting: {}, got {}",
                                                 GVText(defaults->GroupVersionOf()), v->as_string()));
      }
      auto gv = runtime::schema::ParseGroupVersion(v->as_string());
      if (!gv.ok()) return gv.status();
      result.Group = gv->Group;
      result.Version = gv->Version;
    } else if (!defaults) {
      return runtime::NewMissingVersionErr("the document");
    } else {
      result.Group = defaults->Group;
      result.Version = defaults->Version;
    }
    // The document is kept exactly as received.
    if (base::Status st = FillRecord(*m, data, rec); !st.ok()) return st;
    // The result shares the caller's object; no second record is made.
    return runtime::DecodeResult{into, result};
  }
  if (auto* holder = into->As<runtime::VersionedObjects>()) {
    // The same choice as for a null `into`, turned round: the registry is asked only when the
    // default kind does not settle it.
    if (!defaults || defaults->Kind != kind_) {
      auto is = IsThirdPartyObject(data, defaults);
      if (!is.ok()) return is.status();
      if (!is->is) return delegate_->Decode(data, defaults, into);
    }
    auto read = ReadDocument(data);
    if (!read.ok()) return read.status();
    // Replaces whatever the holder contained with a copy of the one decoded object.
    holder->Objects = {*read->object};
    return runtime::DecodeResult{into, read->kind};
  }
  // `into` is some other type here. Third-party defaults are withheld, so the delegate is not told
  // to read the body as a type of that group version.
  if (defaults && IsThirdPartyGV(defaults->GroupVersionOf())) return delegate_->Decode(data, nullptr, into);
  return delegate_->Decode(data, defaults, into);
}

// ---- encoder

base::Status Encoder::Encode(const runtime::Object& obj, std::string* out) const {
  // Output is appended to `out`, which may already hold text. The document is built in full first,
  // so a failure adds nothing. A single record ends with a newline; a list does not.
  if (const auto* rec = obj.As<ext::ThirdPartyResourceData>()) {
    auto doc = Document(*rec);
    if (!doc.ok()) return doc.status();
    *out += *doc + "\n";
    return base::OkStatus();
  }
  if (const auto* list = obj.As<ext::ThirdPartyResourceDataList>()) {
    std::string items;
    for (const auto& item : list->Items) {
      auto doc = Document(item);
      if (!doc.ok()) return doc.status();
      // An empty string can mean "first item" because a document always has at least its braces
      // and metadata.
      if (!items.empty()) items += ",";
      items += *doc;
    }
    // A list's type is written from gvk_, not from its items, so an empty list needs it too. For
    // kind Foo in example.com/v1 the list gets kind "FooList" and apiVersion "example.com/v1".
    if (gvk_.Empty()) return base::Internal("thirdPartyResourceDataEncoder was not given a target version");
    auto meta = reflect::ToJson(list->ListMeta);
    if (!meta.ok()) return meta.status();
    auto kind = reflect::ValueToJson(reflect::Value(gvk_.Kind + "List"));
    auto gv = reflect::ValueToJson(reflect::Value(GVText(gvk_.GroupVersionOf())));
    if (!kind.ok() || !gv.ok()) return base::Internal("unable to write the list's type");
    *out += "{\"kind\":" + *kind + ",\"items\":[" + items + "],\"metadata\":" + *meta;
    // With a kind but no group version, the apiVersion member is left out instead of being written
    // as an empty string.
    if (!GVText(gvk_.GroupVersionOf()).empty()) *out += ",\"apiVersion\":" + *gv;
    *out += "}";
    return base::OkStatus();
  }
  // Watch events are written here directly, one per line, without going through the delegate.
  if (const auto* ev = obj.As<metav1::WatchEvent>()) {
    auto j = reflect::ToJson(*ev);
    if (!j.ok()) return j.status();
    *out += *j + "\n";
    return base::OkStatus();
  }
  // These two are ordinary API types, so the delegate encodes them. Any other type is refused by
  // name instead of being passed on.
  if (obj.As<metav1::Status>() || obj.As<metav1::APIResourceList>()) return delegate_->Encode(obj, out);
  return base::InvalidArgument("unexpected object to encode: " + obj.TypeName());
}

// ---- creater

base::Result<runtime::ObjectPtr> Creater::New(const GroupVersionKind& gvk) const {
  // True when the request names this creater's own group version. Under any other, the two record
  // kinds are reported as not found and the delegate is not tried.
  const bool own = GVText({group_, version_}) == GVText(gvk.GroupVersionOf());
  if (gvk.Kind == "ThirdPartyResourceData") {
    if (own) return runtime::MakeObject(ext::ThirdPartyResourceData{});
    return base::NotFound("unknown kind " + gvk.String());
  }
  if (gvk.Kind == "ThirdPartyResourceDataList") {
    if (own) return runtime::MakeObject(ext::ThirdPartyResourceDataList{});
    return base::NotFound("unknown kind " + gvk.String());
  }
  if (own && (gvk.Kind == "ListOptions" || gvk.Kind == "WatchEvent")) {
    // These kinds are requested under the third-party group version but created from the core
    // group: for example.com/v1, ListOptions becomes core ListOptions in the first enabled core
    // version, or "v1" if none is enabled.
    auto core = pkg::api::Registry().EnabledVersionsForGroup("");
    std::string v = core.empty() ? "v1" : core.front().Version;
    return delegate_->New({"", v, gvk.Kind});
  }
  return delegate_->New(gvk);
}

// ---- mapper

Mapper::Mapper(std::shared_ptr<const meta::RESTMapper> delegate, std::string kind, std::string version, std::string group)
    : delegate_(std::move(delegate)), kind_(std::move(kind)), version_(std::move(version)), group_(std::move(group)) {
  // Uses the members, since the parameters have already been moved from when the body runs.
  plural_ = PluralOf(group_, version_, kind_);
}

bool Mapper::Matches(const runtime::schema::GroupVersionResource& r) const {
  // Only the requested name is lower-cased. An empty group or version in the request matches
  // anything: if plural_ is "foos", then "Foos" with neither set matches, while "foos" in a
  // different group does not. The cast to unsigned char keeps tolower defined for negative char
  // values.
  std::string lower;
  for (char c : r.Resource) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == plural_ && (r.Group.empty() || r.Group == group_) && (r.Version.empty() || r.Version == version_);
}

meta::MapResult<GroupVersionKind> Mapper::KindFor(const runtime::schema::GroupVersionResource& r) const {
  // A match is answered from the members alone, without the delegate; the other lookups below
  // follow the same pattern.
  if (Matches(r)) return {{group_, version_, kind_}, {}};
  return delegate_->KindFor(r);
}

meta::MapResult<std::vector<GroupVersionKind>> Mapper::KindsFor(const runtime::schema::GroupVersionResource& r) const {
  if (Matches(r)) return {{{group_, version_, kind_}}, {}};
  return delegate_->KindsFor(r);
}

meta::MapResult<runtime::schema::GroupVersionResource> Mapper::ResourceFor(
    const runtime::schema::GroupVersionResource& r) const {
  if (Matches(r)) return {{group_, version_, plural_}, {}};
  return delegate_->ResourceFor(r);
}

meta::MapResult<std::vector<runtime::schema::GroupVersionResource>> Mapper::ResourcesFor(
    const runtime::schema::GroupVersionResource& r) const {
  if (Matches(r)) return {{{group_, version_, plural_}}, {}};
  return delegate_->ResourcesFor(r);
}

meta::MapResult<std::string> Mapper::ResourceSingularizer(const std::string& resource) const {
  return delegate_->ResourceSingularizer(resource);
}

namespace {
meta::Error MapError(std::string text) { return meta::Error(base::InvalidArgument(std::move(text))); }
}  // namespace

meta::MapResult<meta::RESTMapping> Mapper::RESTMappingFor(const runtime::schema::GroupKind& gk,
                                                          const std::vector<std::string>& versions) const {
  // Exactly one version is required, so both an empty list and a list of two are refused before
  // anything else is checked.
  if (versions.size() != 1) {
    return {{}, MapError(fmt::format("unexpected set of versions: [{}]", fmt::join(versions, " ")))};
  }
  if (gk.Group != group_) {
    return {{}, MapError(fmt::format("unknown group {} expected {}", base::strings::Quote(gk.Group), group_))};
  }
  // The caller must ask for the record kind in the third-party group; asking for kind_ itself ends
  // in this error.
  if (gk.Kind != "ThirdPartyResourceData") {
    return {{}, MapError(fmt::format("unknown kind {} expected {}", gk.Kind, kind_))};
  }
  if (versions[0] != version_) {
    return {{},
            MapError(fmt::format("unknown version {} expected {}", base::strings::Quote(versions[0]),
                                 base::strings::Quote(version_)))};
  }
  // The request is now moved to the extensions group, whose version comes from the registry,
  // because the third-party version checked above means nothing there.
  auto preferred = pkg::api::Registry().Group("extensions");
  if (!preferred.ok()) return {{}, meta::Error(preferred.status())};
  auto m = delegate_->RESTMappingFor({"extensions", "ThirdPartyResourceData"}, {preferred->GroupVersion.Version});
  if (!m.ok()) return m;
  // The wrapper keeps records from being converted by the mapping's own convertor, which still
  // handles other types.
  m.value.ObjectConvertor = std::make_shared<ObjectConverter>(m.value.ObjectConvertor);
  return m;
}

meta::MapResult<std::vector<meta::RESTMapping>> Mapper::RESTMappings(const runtime::schema::GroupKind& gk,
                                                                     const std::vector<std::string>& versions) const {
  // Group and kind are checked as in RESTMappingFor, but the versions are not: they are passed to
  // the delegate as given, in any number.
  if (gk.Group != group_) {
    return {{}, MapError(fmt::format("unknown group {} expected {}", base::strings::Quote(gk.Group), group_))};
  }
  if (gk.Kind != "ThirdPartyResourceData") {
    return {{}, MapError(fmt::format("unknown kind {} expected {}", gk.Kind, kind_))};
  }
  auto ms = delegate_->RESTMappings({"extensions", "ThirdPartyResourceData"}, versions);
  if (!ms.ok()) return ms;
  // Every mapping gets its own wrapper around its own convertor, so one left unwrapped would
  // convert records.
  for (auto& m : ms.value) m.ObjectConvertor = std::make_shared<ObjectConverter>(m.ObjectConvertor);
  return ms;
}

std::string Mapper::String() const {
  return fmt::format("third party mapper for {}/{} {} over {}", group_, version_, kind_, delegate_->String());
}

// ---- converter and parameters

base::Status ObjectConverter::Convert(const runtime::Object& in, runtime::Object* out, const void* context) const {
  return converter_->Convert(in, out, context);
}

base::Result<std::pair<std::string, std::string>> ObjectConverter::ConvertFieldLabel(std::string_view version,
                                                                                    std::string_view kind,
                                                                                    std::string_view label,
                                                                                    std::string_view value) const {
  return converter_->ConvertFieldLabel(version, kind, label, value);
}

base::Result<runtime::ObjectPtr> ObjectConverter::ConvertToVersion(const runtime::ObjectPtr& in,
                                                                   const runtime::GroupVersioner& target) const {
  // Records are the same in every version: a copy, unconverted.
  if (in && in->As<ext::ThirdPartyResourceData>()) return std::make_shared<runtime::Object>(*in);
  // Reached by other types and by a null `in`, which is tested above before it is dereferenced.
  return converter_->ConvertToVersion(in, target);
}

base::Status ParameterCodec::DecodeParameters(const runtime::QueryValues& params, const GroupVersion&,
                                              runtime::Object* into) const {
  // The caller's group version is ignored and core "v1" is used instead, so options are read alike
  // for any third-party group.
  return delegate_->DecodeParameters(params, {"", "v1"}, into);
}

base::Result<runtime::QueryValues> ParameterCodec::EncodeParameters(const runtime::ObjectPtr& obj,
                                                                    const GroupVersion&) const {
  // Uses the same fixed version as decoding, so options written here can be read back by
  // DecodeParameters.
  return delegate_->EncodeParameters(obj, {"", "v1"});
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
