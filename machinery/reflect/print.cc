/*
 * Renders any described value as text by walking its TypeInfo, in a plain form (FieldsText) or a
 * Go-like source form (SourceText). Both entry points build a Printer for one call, and its
 * source_ flag picks brackets, separators, quoting and number base. Value dispatches on the kind;
 * the list, map, optional and record methods call it again for what they hold, and everything is
 * appended to the one string out. Map fields named Data and StringData in a record type named
 * Secret print their keys but not their values.
 */
#include "machinery/reflect/print.h"

#include <fmt/format.h>

#include <cstring>

#include "base/strings/quote.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::reflect {
namespace {

// Copies the scalar out with memcpy, so v needs no particular alignment; T must match the width of
// the kind that selected it.
template <typename T>
T Load(const void* v) {
  T x;
  std::memcpy(&x, v, sizeof x);
  return x;
}

// Decides whether a set optional gets a leading "&": an optional record prints as "&{...}", an
// optional int32 as just "5".
bool Composite(const TypeInfo* t) {
  return t->kind == Kind::kList || t->kind == Kind::kMap || t->kind == Kind::kRecord ||
         (t->kind == Kind::kLeaf && t->record != nullptr);
}

// A leaf's own text, else its JSON.
std::string LeafText(const TypeInfo* t, const void* v) {
  // An encoding failure yields a placeholder instead of an error, because the printing functions
  // return only text.
  if (t->leaf && t->leaf->format_text) return t->leaf->format_text(v);
  std::string out;
  if (!EncodeJson(t, v, &out).ok()) return "<unprintable>";
  return out;
}

class Printer {
 public:
  explicit Printer(bool source) : source_(source) {}

  void Value(const TypeInfo* t, const void* v) {
    switch (t->kind) {
      case Kind::kBool: out += Load<bool>(v) ? "true" : "false"; return;
      case Kind::kInt8: out += fmt::format("{}", Load<int8_t>(v)); return;
      case Kind::kInt16: out += fmt::format("{}", Load<int16_t>(v)); return;
      case Kind::kInt32: out += fmt::format("{}", Load<int32_t>(v)); return;
      case Kind::kInt64: out += fmt::format("{}", Load<int64_t>(v)); return;
      case Kind::kUint8: Unsigned(Load<uint8_t>(v)); return;
      case Kind::kUint16: Unsigned(Load<uint16_t>(v)); return;
      case Kind::kUint32: Unsigned(Load<uint32_t>(v)); return;
      case Kind::kUint64: Unsigned(Load<uint64_t>(v)); return;
      case Kind::kFloat32: out += fmt::format("{}", Load<float>(v)); return;
      case Kind::kFloat64: out += fmt::format("{}", Load<double>(v)); return;
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(v);
        out += source_ ? base::strings::Quote(s) : s;
        return;
      }
      case Kind::kBytes: Bytes(*static_cast<const reflect::Bytes*>(v)); return;
      case Kind::kList: List(t, v); return;
      case Kind::kMap: Map(t, v); return;
      case Kind::kOptional: Optional(t, v); return;
      case Kind::kRecord:
      case Kind::kLeaf: break;
    }
    // Only records and leaves get here. A leaf that also has a field table prints field by field
    // like a record; others print their text, which source form wraps in the type name, as in
    // Quantity("100m").
    if (t->record) {
      Record(t, v);
    } else if (source_) {
      out += t->name + "(" + base::strings::Quote(LeafText(t, v)) + ")";
    } else {
      out += LeafText(t, v);
    }
  }

  std::string out;

 private:
  // Source form writes unsigned numbers in hex, so 255 becomes 0xff; signed ones stay decimal in
  // both forms.
  void Unsigned(uint64_t n) { out += source_ ? fmt::format("0x{:x}", n) : fmt::format("{}", n); }

  // The plain form shows null and empty bytes alike as "[]", while source form tells them apart as
  // "[]byte(nil)" and "[]byte{}". The parameter type is qualified because this method's name hides
  // it inside the class.
  void Bytes(const reflect::Bytes& b) {
    if (!source_) {
      out += "[";
      for (size_t i = 0; i < b.data.size(); ++i) {
        out += fmt::format("{}{}", i ? " " : "", static_cast<unsigned char>(b.data[i]));
      }
      out += "]";
      return;
    }
    if (b.is_null) {
      out += "[]byte(nil)";
      return;
    }
    out += "[]byte{";
    for (size_t i = 0; i < b.data.size(); ++i) {
      out += fmt::format("{}0x{:x}", i ? ", " : "", static_cast<unsigned char>(b.data[i]));
    }
    out += "}";
  }

  void List(const TypeInfo* t, const void* v) {
    size_t n = t->list.size(v);
    out += source_ ? t->name + "{" : "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += source_ ? ", " : " ";
      // The accessor takes a mutable pointer, hence the const_cast; the element is only read.
      Value(t->elem, t->list.at(const_cast<void*>(v), i));
    }
    out += source_ ? "}" : "]";
  }

  void Map(const TypeInfo* t, const void* v) {
    out += source_ ? t->name + "{" : "map[";
    bool first = true;
    auto entry = [&](const std::string& key, const void* value) {
      if (!first) out += source_ ? ", " : " ";
      first = false;
      out += (source_ ? base::strings::Quote(key) : key) + ":";
      Value(t->elem, value);
    };
    using Entry = decltype(entry);
    // The each callback is a plain function pointer and cannot capture, so the entry closure
    // travels as the untyped context argument and is cast back to its own type.
    t->map.each(v, &entry, [](void* c, const std::string& key, const void* value) {
      (*static_cast<Entry*>(c))(key, value);
      return true;
    });
    out += source_ ? "}" : "]";
  }

  void Optional(const TypeInfo* t, const void* v) {
    if (!t->opt.has(v)) {
      out += source_ ? "(" + t->name + ")(nil)" : "<nil>";
      return;
    }
    if (Composite(t->elem)) out += "&";
    Value(t->elem, t->opt.get(const_cast<void*>(v)));
  }

  void Record(const TypeInfo* t, const void* v) {
    out += source_ ? t->name + "{" : "{";
    bool first = true;
    // The match is on the exact type and field names, so renaming either one here or in the record
    // would print the values in full. The kind test is needed because RedactedMap goes through the
    // map accessors.
    const bool secret = t->name == "Secret";
    for (const Field& f : t->record->fields) {
      if (!first) out += source_ ? ", " : " ";
      first = false;
      out += f.name + ":";
      if (secret && (f.name == "Data" || f.name == "StringData") && f.type()->kind == Kind::kMap) {
        RedactedMap(f.type(), f.Get(v));
      } else {
        Value(f.type(), f.Get(v));
      }
    }
    out += "}";
  }

  // A secret's values stay out of log lines and errors; its keys show.
  void RedactedMap(const TypeInfo* t, const void* v) {
    out += source_ ? t->name + "{" : "map[";
    bool first = true;
    auto entry = [&](const std::string& key, const void*) {
      if (!first) out += source_ ? ", " : " ";
      first = false;
      out += (source_ ? base::strings::Quote(key) : key) + ":" + (source_ ? "\"<redacted>\"" : "<redacted>");
    };
    using Entry = decltype(entry);
    // The value pointer is passed along but entry ignores it, so no value reaches out.
    t->map.each(v, &entry, [](void* c, const std::string& key, const void* value) {
      (*static_cast<Entry*>(c))(key, value);
      return true;
    });
    out += source_ ? "}" : "]";
  }

  bool source_;
};

std::string Print(const TypeInfo* t, const void* v, bool source) {
  Printer p(source);
  p.Value(t, v);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(p.out);
}

}  // namespace

std::string FieldsText(const TypeInfo* t, const void* v) { return Print(t, v, false); }
std::string SourceText(const TypeInfo* t, const void* v) { return Print(t, v, true); }

}  // namespace unicorv::machinery::reflect
