/*
 * Turns JSON text into Value trees and back by recursing over the document's structure. Reading
 * peeks at the next token to choose a case, builds lists and maps in locals, and moves each into
 * the output once it is complete. Writing walks the same tree, and the first error from a nested
 * element ends the whole walk.
 */
#include "machinery/reflect/value.h"

#include <charconv>

namespace unicorv::machinery::reflect {

// The lookup takes the string_view as it is, because ValueMap compares with std::less<>. The
// pointer returned points into the map, so it dangles once that member is erased or this Value is
// assigned anew.
const Value* Value::Find(std::string_view key) const {
  if (!is_map()) return nullptr;
  const auto& m = as_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string_view ValueTypeName(Value::Type t) {
  switch (t) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "bool";
    case Value::Type::kInt: return "int64";
    case Value::Type::kUint: return "uint64";
    case Value::Type::kDouble: return "float64";
    case Value::Type::kString: return "string";
    case Value::Type::kList: return "slice";
    case Value::Type::kMap: return "map";
  }
  return "invalid";
}

base::Status ReadJsonValue(JsonReader& r, Value* out) {
  switch (r.Peek()) {
    case JsonToken::kNull:
      *out = Value();
      return r.ReadNull();
    case JsonToken::kBool: {
      bool b;
      UNICORV_RETURN_IF_ERROR(r.ReadBool(&b));
      *out = Value(b);
      return base::OkStatus();
    }
    case JsonToken::kNumber: {
      std::string_view t;
      UNICORV_RETURN_IF_ERROR(r.ReadNumber(&t));
      int64_t i;
      auto ri = std::from_chars(t.data(), t.data() + t.size(), i);
      // Both tests are needed for an exact integer. "12" is consumed whole and stays int64; "1.5"
      // stops at the point, and 9223372036854775808 is out of range, so both go on to the double.
      if (ri.ec == std::errc() && ri.ptr == t.data() + t.size()) {
        *out = Value(i);
        return base::OkStatus();
      }
      double d;
      if (!ParseDecimalDouble(t, &d)) return r.Error("number is neither a 64-bit integer nor a double");
      *out = Value(d);
      return base::OkStatus();
    }
    case JsonToken::kString: {
      std::string s;
      UNICORV_RETURN_IF_ERROR(r.ReadString(&s));
      *out = Value(std::move(s));
      return base::OkStatus();
    }
    case JsonToken::kArray: {
      UNICORV_RETURN_IF_ERROR(r.BeginArray());
      ValueList l;
      for (;;) {
        bool more;
        UNICORV_RETURN_IF_ERROR(r.NextElement(&more));
        if (!more) break;
        l.emplace_back();
        UNICORV_RETURN_IF_ERROR(ReadJsonValue(r, &l.back()));
      }
      *out = Value(std::move(l));
      return base::OkStatus();
    }
    case JsonToken::kObject: {
      UNICORV_RETURN_IF_ERROR(r.BeginObject());
      ValueMap m;
      std::string scratch;
      for (;;) {
        bool more;
        std::string_view key;
        UNICORV_RETURN_IF_ERROR(r.NextMember(&more, &key, &scratch));
        if (!more) break;
        // The key is copied into the map before the recursive read moves the reader on. A repeated
        // key finds the same slot, so its last value wins.
        Value& slot = m[std::string(key)];
        UNICORV_RETURN_IF_ERROR(ReadJsonValue(r, &slot));
      }
      *out = Value(std::move(m));
      return base::OkStatus();
    }
    case JsonToken::kEnd: return r.Error("unexpected end of input");
    default: return r.Error("invalid character");
  }
}

// Text after the value is an error, yet *out has been assigned by then, so its content means
// something only when the status is OK.
base::Status ParseJsonValue(std::string_view json, Value* out, JsonLimits limits) {
  JsonReader r(json, limits);
  UNICORV_RETURN_IF_ERROR(r.CheckSize());
  UNICORV_RETURN_IF_ERROR(ReadJsonValue(r, out));
  return r.ExpectEnd();
}

base::Status WriteJsonValue(const Value& v, JsonWriter& w) {
  switch (v.type()) {
    case Value::Type::kNull: w.Null(); return base::OkStatus();
    case Value::Type::kBool: w.Bool(v.as_bool()); return base::OkStatus();
    case Value::Type::kInt: w.Int(v.as_int()); return base::OkStatus();
    case Value::Type::kUint: w.Uint(v.as_uint()); return base::OkStatus();
    case Value::Type::kDouble: return w.Double(v.as_double());
    case Value::Type::kString: w.String(v.as_string()); return base::OkStatus();
    case Value::Type::kList:
      w.BeginArray();
      for (const Value& e : v.as_list()) UNICORV_RETURN_IF_ERROR(WriteJsonValue(e, w));
      w.EndArray();
      return base::OkStatus();
    case Value::Type::kMap:
      w.BeginObject();
      for (const auto& [k, e] : v.as_map()) {
        w.Key(k);
        UNICORV_RETURN_IF_ERROR(WriteJsonValue(e, w));
      }
      w.EndObject();
      return base::OkStatus();
  }
  // Reached when type() matches no enumerator, such as a variant left valueless by an exception.
  return base::Internal("invalid value");
}

// On failure the partly written text is dropped with the local string.
base::Result<std::string> ValueToJson(const Value& v, bool escape_html) {
  std::string out;
  JsonWriter w(&out, escape_html);
  UNICORV_RETURN_IF_ERROR(WriteJsonValue(v, w));
  return out;
}

}  // namespace unicorv::machinery::reflect
