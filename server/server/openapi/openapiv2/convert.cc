/*
 * Walks protobuf descriptors by reflection, so the shape of each message type, not a table of
 * names, decides its JSON form. Reading runs from FromJSON through Fill, SetField and SetOne,
 * which calls Fill again for nested messages. Writing mirrors it with Write, WriteField and
 * WriteOne. Both directions use the same shape tests, so a change to one of those tests changes
 * what is read and what is written together. No state is shared between calls, and reading stops
 * at the first error.
 */
#include "server/server/openapi/openapiv2/convert.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace unicorv::server::server::openapi::openapiv2 {
namespace {

namespace pb = google::protobuf;
using Json = rapidjson::Value;
using FD = pb::FieldDescriptor;

// The shapes document.proto's comment describes.
bool IsNamed(const pb::Descriptor* d) {
  // AddNamed and WriteNamedMembers later address these fields by index, 0 for the name and 1 for
  // the value, so their declaration order matters.
  return d->field_count() == 2 && d->field(0)->name() == "name" && d->field(1)->name() == "value";
}
bool IsList(const pb::Descriptor* d) {
  // Such a message exists only to hold the list; in JSON it is the bare list, with no "value"
  // member around it.
  return d->field_count() == 1 && d->field(0)->name() == "value" && d->field(0)->is_repeated();
}
bool IsAny(const pb::Descriptor* d) { return d->name() == "Any" && d->field_count() == 1; }
bool IsUnion(const pb::Descriptor* d) {
  // Counting real oneofs leaves out the synthetic ones protobuf makes for optional fields.
  // Otherwise a message with a single optional field would pass for a union.
  if (d->real_oneof_decl_count() != 1) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    // One field outside the oneof makes the message an ordinary object.
    if (d->field(i)->real_containing_oneof() == nullptr) return false;
  }
  return true;
}
// message_type() is null for scalar fields, so it is checked before IsNamed reads it.
bool IsNamedList(const FD* f) { return f->is_repeated() && f->message_type() && IsNamed(f->message_type()); }

const FD* FieldByJsonName(const pb::Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // These two lists hold other members and are not members themselves. A JSON key spelled
    // "entries" is therefore treated like any undeclared key.
    if (f->json_name() == key && f->name() != "entries" && f->name() != "vendor_extension") return f;
  }
  return nullptr;
}

// Gives the text an Any message stores: {"a": [1, null]} becomes {"a":[1,null]}.
std::string Compact(const Json& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return {buf.GetString(), buf.GetSize()};
}

const char* KindName(const Json& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    // RapidJSON has separate types for false and true; error messages need just one word.
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "boolean";
    case rapidjson::kObjectType: return "object";
    case rapidjson::kArrayType: return "array";
    case rapidjson::kStringType: return "string";
    case rapidjson::kNumberType: return "number";
  }
  return "value";
}

// Declared early because Fill and SetOne call each other.
base::Status Fill(pb::Message& m, const Json& v, const std::string& at);

base::Status WrongKind(const std::string& at, const char* want, const Json& v) {
  return base::InvalidArgument(fmt::format("{}: expected {}, got {}", at, want, KindName(v)));
}

// Sets (or, for a repeated field, appends) one value of `f`.
base::Status SetOne(pb::Message& m, const FD* f, const Json& v, const std::string& at) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING: {
      if (!v.IsString()) return WrongKind(at, "string", v);
      std::string s(v.GetString(), v.GetStringLength());
      rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return base::OkStatus();
    }
    case FD::CPPTYPE_BOOL:
      if (!v.IsBool()) return WrongKind(at, "boolean", v);
      rep ? r->AddBool(&m, f, v.GetBool()) : r->SetBool(&m, f, v.GetBool());
      return base::OkStatus();
    case FD::CPPTYPE_INT64:
      // A fraction is refused rather than rounded, so 1.5 is an error, as is an integer outside
      // the int64 range.
      if (!v.IsInt64()) return WrongKind(at, "integer", v);
      rep ? r->AddInt64(&m, f, v.GetInt64()) : r->SetInt64(&m, f, v.GetInt64());
      return base::OkStatus();
    case FD::CPPTYPE_DOUBLE:
      if (!v.IsNumber()) return WrongKind(at, "number", v);
      rep ? r->AddDouble(&m, f, v.GetDouble()) : r->SetDouble(&m, f, v.GetDouble());
      return base::OkStatus();
    case FD::CPPTYPE_MESSAGE:
      // The nested message is created before it is filled, so an empty object {} still counts as
      // present. After an error it stays partly filled, and FromJSON drops the whole document.
      return Fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), v, at);
    // This is an internal error because the model, not the input, is at odds with the code.
    default:
      return base::Internal(fmt::format("{}: field {} has a type the model does not use", at, f->full_name()));
  }
}

// Appends the members of object `v` to the name-keyed list `f`, in order.
base::Status AddNamed(pb::Message& m, const FD* f, const Json::ConstMemberIterator& member, const std::string& at) {
  // There is no lookup of earlier names: a name that appears twice gives two entries.
  pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
  const pb::Descriptor* d = entry->GetDescriptor();
  entry->GetReflection()->SetString(entry, d->field(0),
                                    std::string(member->name.GetString(), member->name.GetStringLength()));
  return SetOne(*entry, d->field(1), member->value, at);
}

base::Status SetField(pb::Message& m, const FD* f, const Json& v, const std::string& at) {
  // A name-keyed list is also a repeated field, so it must be told apart before the array check
  // below, which would refuse its object.
  if (!f->is_repeated()) return SetOne(m, f, v, at);
  if (IsNamedList(f)) {
    if (!v.IsObject()) return WrongKind(at, "object", v);
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (auto st = AddNamed(m, f, it, at + "." + it->name.GetString()); !st.ok()) return st;
    }
    return base::OkStatus();
  }
  if (!v.IsArray()) return WrongKind(at, "array", v);
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    if (auto st = SetOne(m, f, v[i], fmt::format("{}[{}]", at, i)); !st.ok()) return st;
  }
  return base::OkStatus();
}

// The member of a union that takes a value of v's kind.
const FD* UnionMember(const pb::Descriptor* d, const Json& v) {
  // The first member that fits wins, so two members taking the same JSON kind could not be told
  // apart. For "additionalProperties", false picks the boolean member and {"type": "integer"} the
  // message member. Null and numbers fit no member.
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    bool fits = false;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_BOOL: fits = v.IsBool(); break;
      case FD::CPPTYPE_STRING: fits = v.IsString(); break;
      case FD::CPPTYPE_MESSAGE: fits = IsList(f->message_type()) ? v.IsArray() : v.IsObject(); break;
      default: break;
    }
    if (fits) return f;
  }
  return nullptr;
}

base::Status Fill(pb::Message& m, const Json& v, const std::string& at) {
  const pb::Descriptor* d = m.GetDescriptor();
  // Any accepts every kind of value, null included, so it is handled before any kind is checked.
  if (IsAny(d)) {
    m.GetReflection()->SetString(&m, d->field(0), Compact(v));
    return base::OkStatus();
  }
  // The path is passed on unchanged because the wrapper has no name of its own in the JSON.
  if (IsList(d)) return SetField(m, d->field(0), v, at);
  if (IsUnion(d)) {
    const FD* f = UnionMember(d, v);
    if (!f) return base::InvalidArgument(fmt::format("{}: a {} does not fit {}", at, KindName(v), d->name()));
    return SetOne(m, f, v, at);
  }
  if (!v.IsObject()) return WrongKind(at, "object", v);
  // Either pointer is null when the message has no such list, which turns off its branch below.
  const FD* extensions = d->FindFieldByName("vendor_extension");
  const FD* entries = d->FindFieldByName("entries");
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    std::string_view key(it->name.GetString(), it->name.GetStringLength());
    std::string here = fmt::format("{}.{}", at, key);
    base::Status st;
    // Declared fields come first, then "x-" keys, then free names. In "paths", "x-paths" becomes a
    // vendor extension and "/b" an entry. Without an extension list, an "x-" key falls through to
    // the entries, or to the error.
    if (const FD* f = FieldByJsonName(d, key)) {
      st = SetField(m, f, it->value, here);
    } else if (extensions && key.starts_with("x-")) {
      st = AddNamed(m, extensions, it, here);
    } else if (entries) {
      st = AddNamed(m, entries, it, here);
    } else {
      st = base::InvalidArgument(fmt::format("{}: {} has no member {}", at, d->name(), key));
    }
    if (!st.ok()) return st;
  }
  return base::OkStatus();
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Write(const pb::Message& m, Writer& w);

// An index of -1 marks a field that is not repeated; 0 and above pick an element.
void WriteOne(const pb::Message& m, const FD* f, int index, Writer& w) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      break;
    }
    case FD::CPPTYPE_BOOL: w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)); break;
    case FD::CPPTYPE_INT64: w.Int64(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)); break;
    case FD::CPPTYPE_DOUBLE: w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)); break;
    case FD::CPPTYPE_MESSAGE: Write(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), w); break;
    // A key may already be written, so some value has to follow it to keep the JSON well formed.
    default: w.Null(); break;
  }
}

// The members of a name-keyed list, without braces.
void WriteNamedMembers(const pb::Message& m, const FD* f, Writer& w) {
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const pb::Message& e = r->GetRepeatedMessage(m, f, i);
    const pb::Descriptor* d = e.GetDescriptor();
    std::string name = e.GetReflection()->GetString(e, d->field(0));
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    WriteOne(e, d->field(1), -1, w);
  }
}

void WriteField(const pb::Message& m, const FD* f, Writer& w) {
  const pb::Reflection* r = m.GetReflection();
  // Tested before the plain repeated case, as in SetField, because both are repeated fields.
  if (IsNamedList(f)) {
    w.StartObject();
    WriteNamedMembers(m, f, w);
    w.EndObject();
  } else if (f->is_repeated()) {
    w.StartArray();
    for (int i = 0; i < r->FieldSize(m, f); ++i) WriteOne(m, f, i, w);
    w.EndArray();
  } else {
    WriteOne(m, f, -1, w);
  }
}

void Write(const pb::Message& m, Writer& w) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (IsAny(d)) {
    std::string json = r->GetString(m, d->field(0));
    // The stored text is JSON already and goes out as it is; String would quote and escape it.
    w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
    return;
  }
  // A list message is written even when empty, so {"Bearer": []} keeps its [].
  if (IsList(d)) return WriteField(m, d->field(0), w);
  if (IsUnion(d)) {
    for (int i = 0; i < d->field_count(); ++i) {
      // Presence decides, not the value, so a member set to false is still written.
      if (r->HasField(m, d->field(i))) return WriteOne(m, d->field(i), -1, w);
    }
    w.Null();
    return;
  }
  w.StartObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->name() == "entries" || f->name() == "vendor_extension") {
      // These members go straight into the object being written, without a key for the list
      // itself.
      WriteNamedMembers(m, f, w);
      continue;
    }
    // HasField may not be called on a repeated field, so emptiness is judged by size there.
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
    w.Key(f->json_name().data(), static_cast<rapidjson::SizeType>(f->json_name().size()));
    WriteField(m, f, w);
  }
  w.EndObject();
}

}  // namespace

base::Result<Document> FromJSON(std::string_view json) {
  rapidjson::Document d;
  d.Parse(json.data(), json.size());
  if (d.HasParseError()) {
    return base::InvalidArgument(fmt::format("invalid document at offset {}: {}", d.GetErrorOffset(),
                                             rapidjson::GetParseError_En(d.GetParseError())));
  }
  Document doc;
  // Fill copies what it needs into the message, so the parsed JSON can go away on return.
  if (auto st = Fill(doc, d, "$root"); !st.ok()) return st;
  return doc;
}

base::Result<std::string> ToProtoBinary(std::string_view json) {
  auto doc = FromJSON(json);
  if (!doc.ok()) return doc.status();
  // The model has no map fields, so one JSON text always gives the same bytes.
  std::string out;
  if (!doc->SerializeToString(&out)) return base::Internal("encoding the OpenAPI document failed");
  return out;
}

std::string ToJSON(const google::protobuf::Message& m) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  Write(m, w);
  return {buf.GetString(), buf.GetSize()};
}

}  // namespace unicorv::server::server::openapi::openapiv2
