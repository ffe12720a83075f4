/*
 * Reads and writes the runtime's envelope records in protobuf and JSON, and converts between an
 * object slot and a raw extension. Two tables of functions hold the special forms, and the record
 * declarations at the end attach them to their types. Protobuf writing takes two steps: the size
 * is computed first, then the fields are put into a buffer of that size without further checks, so
 * both steps must make the same choices. Raw bytes count as absent when they are marked null and
 * also empty; present but empty bytes are a different state, and the code keeps the two apart.
 */
#include "machinery/runtime/types.h"

#include <cstring>

#include "base/strings/utf8.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/proto_wire.h"

namespace unicorv::machinery::runtime {
namespace {

namespace wire = reflect::wire;
using reflect::JsonReader;
using reflect::JsonWriter;

// Gives the size of the message body without its own tag and length. For "v1" and "Pod" that is
// (1+1+2) + (1+1+3) = 9 bytes, and Unknown::Size adds the two bytes of header around it.
size_t TypeMetaSize(const TypeMeta& t) {
  return wire::BytesFieldSize(1, t.APIVersion.size()) + wire::BytesFieldSize(2, t.Kind.size());
}

// The length stands before the body, so it has to be computed before the two texts are written.
// The buffer must have room for it all; the returned pointer is just past the last byte.
uint8_t* PutTypeMeta(uint8_t* p, const TypeMeta& t) {
  p = wire::PutTag(p, 1, wire::kLengthDelimited);
  p = wire::PutVarint(p, TypeMetaSize(t));
  p = wire::PutBytesField(p, 1, t.APIVersion);
  return wire::PutBytesField(p, 2, t.Kind);
}

// Reads a length-delimited field of the record; another wire type is refused
// with the field's name.
base::Status ReadBytes(wire::Reader& r, wire::WireType wt, const char* field, std::string_view* out) {
  // The payload of another wire type has a different layout, so reading it as length and bytes
  // would lose the position in the message.
  if (wt != wire::kLengthDelimited) {
    return base::InvalidArgument("proto: wrong wireType = " + std::to_string(wt) + " for field " + field);
  }
  // The result is a view into the message, so callers copy it if it has to outlive that buffer.
  return r.Bytes(out);
}

// Fields missing from the body leave the members as they were, a repeated field keeps its last
// value, and unknown fields are skipped.
base::Status ReadTypeMeta(std::string_view body, TypeMeta* t) {
  wire::Reader r(body, "TypeMeta");
  while (!r.done()) {
    int32_t f;
    wire::WireType wt;
    UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
    std::string_view s;
    if (f == 1) {
      UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "APIVersion", &s));
      t->APIVersion.assign(s);
    } else if (f == 2) {
      UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "Kind", &s));
      t->Kind.assign(s);
    } else {
      UNICORV_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::OkStatus();
}

// ---- TypeMeta: the generic forms are exact (apiVersion = 1, kind = 2).

// A captured JSON value kept as text: invalid UTF-8 in it becomes U+FFFD,
// as the reader makes it in every text it decodes, so that no raw value is
// stored and served back with bytes no other reading would keep.
void AssignValidUTF8(std::string& out, std::string_view raw) {
  // Assigning in place lets the string reuse its capacity; a new string is built just for text
  // that needs repair.
  if (base::strings::ValidUTF8(raw)) out.assign(raw);
  else out = base::strings::ToValidUTF8(raw);
}

// Raw bytes go into a JSON document as they are; bytes that are not one JSON
// value (protobuf bytes, a cut value, nothing at all) would leave the whole
// document unreadable, so the write fails instead.
base::Status CheckRawJSON(std::string_view raw, const char* record) {
  // Skip accepts one value and ExpectEnd refuses what follows it: "{} {}" passes the first and
  // fails the second.
  JsonReader r(raw);
  base::Status st = r.Skip();
  if (st.ok()) st = r.ExpectEnd();
  if (!st.ok()) return base::InvalidArgument(std::string(record) + ": raw bytes are not one JSON value: " + st.message());
  return base::OkStatus();
}

// ---- Unknown
const reflect::LeafOps kUnknownOps = {
    .write_json = nullptr,
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      auto& u = *static_cast<Unknown*>(v);
      std::string_view raw;
      // Capturing comes before the first change, so a syntax error leaves the record untouched.
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      // The captured text is not searched for its type. The old type and encoding are cleared
      // because they described the bytes being replaced.
      u.TypeMeta = {};
      AssignValidUTF8(u.Raw.data, raw);
      u.Raw.is_null = false;
      u.ContentEncoding.clear();
      u.ContentType = kContentTypeJSON;
      return base::OkStatus();
    },
    .proto_size = [](const void* v) { return static_cast<const Unknown*>(v)->Size(); },
    .proto_write = [](const void* v, uint8_t* p) { return static_cast<const Unknown*>(v)->MarshalTo(p); },
    .proto_read = [](std::string_view body, void* v) { return static_cast<Unknown*>(v)->Unmarshal(body); },
    .write_json_checked = [](const void* v, JsonWriter& w) -> base::Status {
      const auto& u = *static_cast<const Unknown*>(v);
      // An empty content type is taken as JSON. Other types are refused because the bytes would go
      // straight into a JSON document.
      if (!u.ContentType.empty() && u.ContentType != kContentTypeJSON) {
        return base::InvalidArgument("runtime.Unknown: MarshalJSON on non-json data");
      }
      // Absent bytes are written as null. Present but empty bytes go on to the check below and
      // fail, since an empty text is no JSON value.
      if (u.Raw.is_null && u.Raw.data.empty()) {
        w.Null();
        return base::OkStatus();
      }
      UNICORV_RETURN_IF_ERROR(CheckRawJSON(u.Raw.data, "runtime.Unknown"));
      w.Raw(u.Raw.data);
      return base::OkStatus();
    },
};

// ---- RawExtension
const reflect::LeafOps kRawExtensionOps = {
    .write_json = nullptr,
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      std::string_view raw;
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      // Into the buffer the value holds: a reused record keeps it.
      reflect::Bytes& b = static_cast<RawExtension*>(v)->Raw;
      AssignValidUTF8(b.data, raw);
      b.is_null = false;
      return base::OkStatus();
    },
    .proto_size = [](const void* v) {
      const auto& r = static_cast<const RawExtension*>(v)->Raw;
      // Absent bytes take no space, while present but empty ones take two bytes, tag and zero
      // length, so a reader can tell them apart. The writer below repeats the same test and must
      // stay in step.
      return r.is_null && r.data.empty() ? size_t{0} : wire::BytesFieldSize(1, r.data.size());
    },
    .proto_write = [](const void* v, uint8_t* p) {
      const auto& r = static_cast<const RawExtension*>(v)->Raw;
      return r.is_null && r.data.empty() ? p : wire::PutBytesField(p, 1, r.data);
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      wire::Reader r(body, "RawExtension");
      auto& x = *static_cast<RawExtension*>(v);
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        if (f == 1) {
          std::string_view s;
          UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "Raw", &s));
          // Into the buffer the value holds, as JSON reads it.
          x.Raw.data.assign(s);
          x.Raw.is_null = false;
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
    .write_json_checked = [](const void* v, JsonWriter& w) -> base::Status {
      const auto& x = *static_cast<const RawExtension*>(v);
      // Raw wins over the held object, and even empty Raw does so when it is not marked null; the
      // write then fails instead of falling back to the object.
      if (!x.Raw.is_null || !x.Raw.data.empty()) {
        UNICORV_RETURN_IF_ERROR(CheckRawJSON(x.Raw.data, "runtime.RawExtension"));
        w.Raw(x.Raw.data);
        return base::OkStatus();
      }
      if (!x.Object.empty()) {
        std::string out;
        // The HTML escaping setting is passed on, because the finished text is inserted as it is
        // and the outer writer will not escape it again.
        UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(x.Object.type(), x.Object.record(), &out, {.escape_html = w.escape_html()}));
        w.Raw(out);
        return base::OkStatus();
      }
      w.Null();
      return base::OkStatus();
    },
};

}  // namespace

// Must count exactly what MarshalTo writes. An empty record takes 10 bytes: 6 for the type field
// holding two empty texts, and 2 each for the empty encoding and content type.
size_t Unknown::Size() const {
  size_t tm = TypeMetaSize(TypeMeta);
  size_t n = wire::BytesFieldSize(1, tm);
  if (!(Raw.is_null && Raw.data.empty())) n += wire::BytesFieldSize(2, Raw.data.size());
  return n + wire::BytesFieldSize(3, ContentEncoding.size()) + wire::BytesFieldSize(4, ContentType.size());
}

uint8_t* Unknown::MarshalTo(uint8_t* p) const {
  p = PutTypeMeta(p, TypeMeta);
  if (!(Raw.is_null && Raw.data.empty())) p = wire::PutBytesField(p, 2, Raw.data);
  p = wire::PutBytesField(p, 3, ContentEncoding);
  return wire::PutBytesField(p, 4, ContentType);
}

base::Result<size_t> Unknown::NestedMarshalTo(uint8_t* out, NestedWriter nested, const void* ctx, size_t nested_size,
                                              std::string_view nested_type) const {
  uint8_t* p = PutTypeMeta(out, TypeMeta);
  if (nested != nullptr) {
    p = wire::PutTag(p, 2, wire::kLengthDelimited);
    // The length is written before the payload exists, so the caller has to know the nested size
    // beforehand.
    p = wire::PutVarint(p, nested_size);
    UNICORV_ASSIGN_OR_RETURN(size_t n, nested(ctx, p));
    // A different count would make the length prefix wrong, and a reader would look for the next
    // field at the wrong place. The buffer already holds partial output when this error is
    // returned.
    if (n != nested_size) {
      return base::Internal("the Size() value of " + std::string(nested_type) + " was " + std::to_string(nested_size) +
                            ", but NestedMarshalTo wrote " + std::to_string(n) + " bytes to data");
    }
    p += n;
  }
  p = wire::PutBytesField(p, 3, ContentEncoding);
  p = wire::PutBytesField(p, 4, ContentType);
  return static_cast<size_t>(p - out);
}

// Raw is copied once, after the whole message was read. On an error it keeps its old bytes, though
// other members may have changed; without field 2 it is kept too.
base::Status Unknown::Unmarshal(std::string_view data) {
  std::string_view raw;
  bool has_raw = false;
  UNICORV_RETURN_IF_ERROR(UnmarshalFields(data, &raw, &has_raw));
  if (has_raw) Raw = reflect::Bytes(std::string(raw));
  return base::OkStatus();
}

base::Status Unknown::UnmarshalViewingRaw(std::string_view data, std::string_view* raw) {
  // The flag is dropped, so a caller that looks at the length cannot tell an absent field 2 from
  // an empty one. Clearing the view first keeps an earlier one from surviving.
  bool has_raw = false;
  *raw = {};
  return UnmarshalFields(data, raw, &has_raw);
}

// Works on top of what the record holds: members whose fields are missing keep their values. Both
// public readers share this loop and differ in what they do with the raw view.
base::Status Unknown::UnmarshalFields(std::string_view data, std::string_view* raw, bool* has_raw) {
  wire::Reader r(data, "Unknown");
  while (!r.done()) {
    int32_t f;
    wire::WireType wt;
    UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
    std::string_view s;
    switch (f) {
      case 1:
        UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "TypeMeta", &s));
        UNICORV_RETURN_IF_ERROR(ReadTypeMeta(s, &TypeMeta));
        break;
      case 2:
        UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "Raw", raw));
        *has_raw = true;
        break;
      case 3:
        UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "ContentEncoding", &s));
        ContentEncoding.assign(s);
        break;
      case 4:
        UNICORV_RETURN_IF_ERROR(ReadBytes(r, wt, "ContentType", &s));
        ContentType.assign(s);
        break;
      default:
        // Unknown fields are passed over and not stored, so writing the record again leaves them
        // out.
        UNICORV_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::OkStatus();
}

base::Status Convert_runtime_Object_To_runtime_RawExtension(const Object& in, RawExtension* out) {
  // Points at the object that decides the outcome: the input, or the extension's own object when
  // the input is an envelope without bytes.
  const Object* obj = &in;
  if (const Unknown* u = in.As<Unknown>()) {
    if (!u->Raw.is_null) {
      out->Raw = u->Raw;
      return base::OkStatus();
    }
    // An envelope without bytes carries nothing: the extension keeps the
    // object it already holds, if any.
    obj = &out->Object;
  }
  if (obj->empty()) {
    out->Raw = reflect::Bytes();
    return base::OkStatus();
  }
  // When obj is the extension's own object, it is already in place and the extension stays
  // unchanged, bytes included.
  if (obj != &out->Object) out->Object = *obj;
  return base::OkStatus();
}

base::Status Convert_runtime_RawExtension_To_runtime_Object(const RawExtension& in, Object* out) {
  if (!in.Object.empty()) {
    *out = in.Object;
    return base::OkStatus();
  }
  // The comparison is exact: the four letters null give an empty slot, while the same word with
  // spaces around it becomes an envelope.
  if (in.Raw.data.empty() || in.Raw.data == "null") {
    *out = Object();
    return base::OkStatus();
  }
  Unknown u;
  u.Raw = in.Raw;
  // The extension has no content type of its own. Naming JSON here lets the envelope be written as
  // JSON later.
  u.ContentType = kContentTypeJSON;
  *out = Object::From(std::move(u));
  return base::OkStatus();
}

// TypeMeta has no function table of its own. PutTypeMeta and ReadTypeMeta handle the same two
// fields by hand, so a change to the fields here has to be made there too.
UNICORV_RECORD(TypeMeta,
    UNICORV_FIELD(APIVersion, "apiVersion,omitempty"),
    UNICORV_FIELD(Kind, "kind,omitempty"))

UNICORV_RECORD_WITH_CODEC(Unknown, kUnknownOps,
    UNICORV_INLINE(TypeMeta).Proto(1),
    UNICORV_FIELD(Raw, "raw"),
    UNICORV_FIELD(ContentEncoding, "contentEncoding"),
    UNICORV_FIELD(ContentType, "contentType"))

UNICORV_RECORD_WITH_CODEC(RawExtension, kRawExtensionOps,
    UNICORV_FIELD(Raw, "raw"),
    UNICORV_FIELD(Object, "-").NoProto())

UNICORV_RECORD(VersionedObjects,
    UNICORV_FIELD(Objects, "objects"))

}  // namespace unicorv::machinery::runtime
