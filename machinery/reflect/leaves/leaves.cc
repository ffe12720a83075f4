/*
 * Connects quantities, int-or-string values and two kinds of selector to the generic JSON,
 * protobuf and text codecs. Each type gets a table of captureless callbacks that take the value as
 * an untyped pointer, cast it back and hand the work to the type's own parse and print functions.
 * The UNICORV_LEAF lines at the end bind each table to its type, inside that type's namespace to
 * match the declarations in the header. No table sets is_empty, so omitempty never leaves out a
 * bare value of these types.
 */
#include "machinery/reflect/leaves/leaves.h"

#include <cstring>

#include "machinery/reflect/json_io.h"
#include "machinery/reflect/proto_wire.h"

namespace unicorv::machinery {
namespace {

using reflect::JsonReader;
using reflect::JsonToken;
using reflect::JsonWriter;
using reflect::LeafOps;
namespace wire = reflect::wire;
namespace resource = api::resource;

// Adapts an appender that grows a string to the codec's raw output pointer. The bytes are built in
// a temporary and copied to p, so the caller must already have reserved as many bytes as
// proto_size reported; the result points just past the last byte written.
template <typename T, size_t (*Size)(const T&), void (*Append)(const T&, std::string&)>
uint8_t* WriteVia(const void* v, uint8_t* p) {
  std::string tmp;
  Append(*static_cast<const T*>(v), tmp);
  std::memcpy(p, tmp.data(), tmp.size());
  return p + tmp.size();
}

// ---- Quantity
using resource::Quantity;
size_t QuantitySize(const Quantity& q) { return resource::ProtoSize(q); }
void QuantityAppend(const Quantity& q, std::string& out) { resource::AppendProto(q, out); }

// Designated initializers must follow the member order of LeafOps; entries not named here stay
// nullptr.
const LeafOps kQuantityOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      std::string s;
      resource::AppendJSON(*static_cast<const Quantity*>(v), s);
      w.Raw(s);
    },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      // Capture yields the raw text of one JSON value, so the type's own parser decides which JSON
      // forms it accepts.
      std::string_view raw;
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      return resource::UnmarshalJSON(raw, *static_cast<Quantity*>(v));
    },
    .proto_size = [](const void* v) { return resource::ProtoSize(*static_cast<const Quantity*>(v)); },
    .proto_write = &WriteVia<Quantity, &QuantitySize, &QuantityAppend>,
    .proto_read = [](std::string_view body, void* v) { return resource::UnmarshalProto(body, *static_cast<Quantity*>(v)); },
    .parse_text = [](std::string_view t, void* v) -> base::Status {
      UNICORV_ASSIGN_OR_RETURN(*static_cast<Quantity*>(v), resource::ParseQuantity(t));
      return base::OkStatus();
    },
    .format_text = [](const void* v) { return static_cast<const Quantity*>(v)->String(); },
};

// ---- IntOrString
using util::intstr::IntOrString;
size_t IntOrStringSize(const IntOrString& q) { return util::intstr::ProtoSize(q); }
void IntOrStringAppend(const IntOrString& q, std::string& out) { util::intstr::AppendProto(q, out); }

// Encoding this type to JSON can fail, so write_json stays null and write_json_checked at the end
// of the table carries the error out.
const LeafOps kIntOrStringOps = {
    .write_json = nullptr,
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      std::string_view raw;
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      return util::intstr::UnmarshalJSON(raw, *static_cast<IntOrString*>(v));
    },
    .proto_size = [](const void* v) { return util::intstr::ProtoSize(*static_cast<const IntOrString*>(v)); },
    .proto_write = &WriteVia<IntOrString, &IntOrStringSize, &IntOrStringAppend>,
    .proto_read = [](std::string_view body, void* v) {
      return util::intstr::UnmarshalProto(body, *static_cast<IntOrString*>(v));
    },
    .parse_text = [](std::string_view t, void* v) -> base::Status {
      // A text that is a whole int32 is the integer form.
      std::string s(t);
      char* end = nullptr;
      // strtoll reports overflow only through errno and does not clear it on success, so an old
      // ERANGE would otherwise turn a good number into text.
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      // "80" is consumed whole and becomes the integer 80; "80%" stops at '%' and "3000000000"
      // exceeds INT32_MAX, so both stay strings. The empty check matters because strtoll leaves
      // end on the terminator for "", which would pass as 0.
      if (!s.empty() && end && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX) {
        *static_cast<IntOrString*>(v) = IntOrString::FromInt(n);
      } else {
        *static_cast<IntOrString*>(v) = IntOrString::FromString(std::move(s));
      }
      return base::OkStatus();
    },
    .format_text = [](const void* v) { return static_cast<const IntOrString*>(v)->String(); },
    .write_json_checked = [](const void* v, JsonWriter& w) -> base::Status {
      std::string s;
      UNICORV_RETURN_IF_ERROR(util::intstr::AppendJSON(*static_cast<const IntOrString*>(v), s));
      w.Raw(s);
      return base::OkStatus();
    },
};

// ---- Selectors: their text.
template <typename S, base::Result<S> (*Parse)(std::string_view)>
LeafOps SelectorOps() {
  LeafOps ops;
  ops.write_json = [](const void* v, JsonWriter& w) { w.String(static_cast<const S*>(v)->String()); };
  ops.read_json = [](JsonReader& r, void* v) -> base::Status {
    // JSON null resets the selector to its default-constructed value, and the token must still be
    // consumed to keep the reader in step.
    if (r.Peek() == JsonToken::kNull) {
      *static_cast<S*>(v) = S();
      return r.ReadNull();
    }
    std::string s;
    UNICORV_RETURN_IF_ERROR(r.ReadString(&s));
    UNICORV_ASSIGN_OR_RETURN(*static_cast<S*>(v), Parse(s));
    return base::OkStatus();
  };
  ops.proto_size = [](const void* v) { return wire::BytesFieldSize(1, static_cast<const S*>(v)->String().size()); };
  ops.proto_write = [](const void* v, uint8_t* p) { return wire::PutBytesField(p, 1, static_cast<const S*>(v)->String()); };
  // Unknown fields are skipped, a repeated field 1 lets the last one win, and a body without field
  // 1 leaves *v as it was.
  ops.proto_read = [](std::string_view body, void* v) -> base::Status {
    wire::Reader r(body);
    while (!r.done()) {
      int32_t f;
      wire::WireType wt;
      UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
      if (f == 1 && wt == wire::kLengthDelimited) {
        std::string_view s;
        UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
        UNICORV_ASSIGN_OR_RETURN(*static_cast<S*>(v), Parse(s));
      } else {
        UNICORV_RETURN_IF_ERROR(r.Skip(wt));
      }
    }
    return base::OkStatus();
  };
  ops.parse_text = [](std::string_view t, void* v) -> base::Status {
    UNICORV_ASSIGN_OR_RETURN(*static_cast<S*>(v), Parse(t));
    return base::OkStatus();
  };
  ops.format_text = [](const void* v) { return static_cast<const S*>(v)->String(); };
  return ops;
}

// A function passed as a template argument must have exactly the parameter's type, so these
// wrappers give both parsers the same signature.
base::Result<labels::Selector> ParseLabels(std::string_view t) { return labels::Parse(t); }
base::Result<fields::Selector> ParseFields(std::string_view t) { return fields::ParseSelector(t); }
const LeafOps kLabelSelectorOps = SelectorOps<labels::Selector, &ParseLabels>();
const LeafOps kFieldSelectorOps = SelectorOps<fields::Selector, &ParseFields>();

}  // namespace

namespace api::resource {
UNICORV_LEAF(Quantity, kQuantityOps)
}
namespace util::intstr {
UNICORV_LEAF(IntOrString, kIntOrStringOps)
}
namespace labels {
UNICORV_LEAF(Selector, kLabelSelectorOps)
}
namespace fields {
UNICORV_LEAF(Selector, kFieldSelectorOps)
}

}  // namespace unicorv::machinery
