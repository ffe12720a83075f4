/*
 * Converts described records to nested maps of Value and back, without going through JSON text
 * except for leaf types. On the way out RecordInto walks the fields and ToValue converts one value
 * of whatever kind; on the way back RecordFrom and FromValue do the same in reverse, and each pair
 * calls the other for nested data. The Converter methods check their arguments and start the walk.
 * With mismatch detection on, they repeat the conversion through JSON and end in LogFatal when the
 * two results disagree. DefaultConverter takes that switch from the environment.
 */
#include "machinery/conversion/unstructured/converter.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "machinery/api/equality/semantic.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/leaf.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::conversion::unstructured {
namespace {

using reflect::Field;
using reflect::Kind;
using reflect::TypeInfo;
using reflect::Value;
using reflect::ValueList;
using reflect::ValueMap;

bool IsSimple(Kind k) {
  return k == Kind::kBool || reflect::IsInteger(k) || k == Kind::kFloat32 || k == Kind::kFloat64 || k == Kind::kString;
}

// The key of a member: its JSON name, or without a tag its own name with a
// lower-case first letter.
std::string KeyOf(const Field& f) {
  if (f.tag.empty()) {
    std::string n = f.name;
    if (!n.empty() && n[0] >= 'A' && n[0] <= 'Z') n[0] = static_cast<char>(n[0] - 'A' + 'a');
    return n;
  }
  return f.json_name;  // "" for inline, "-" for skipped
}

// Records and leaves never count as zero here, so omitempty does not drop them even when all their
// members are unset.
bool IsZero(const TypeInfo* t, const void* v) {
  if (t->kind == Kind::kRecord || t->kind == Kind::kLeaf) return false;
  return reflect::IsEmptyValue(t, v);
}

// Signed kinds widen to int64, unsigned ones to uint64 and floats to double, so the value type
// tells FromValue later which range check applies.
Value SimpleValue(const TypeInfo* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: return Value(*static_cast<const bool*>(v));
    case Kind::kInt8: return Value(int64_t{*static_cast<const int8_t*>(v)});
    case Kind::kInt16: return Value(int64_t{*static_cast<const int16_t*>(v)});
    case Kind::kInt32: return Value(int64_t{*static_cast<const int32_t*>(v)});
    case Kind::kInt64: return Value(*static_cast<const int64_t*>(v));
    case Kind::kUint8: return Value(uint64_t{*static_cast<const uint8_t*>(v)});
    case Kind::kUint16: return Value(uint64_t{*static_cast<const uint16_t*>(v)});
    case Kind::kUint32: return Value(uint64_t{*static_cast<const uint32_t*>(v)});
    case Kind::kUint64: return Value(*static_cast<const uint64_t*>(v));
    case Kind::kFloat32: return Value(static_cast<double>(*static_cast<const float*>(v)));
    case Kind::kFloat64: return Value(*static_cast<const double*>(v));
    case Kind::kString: return Value(*static_cast<const std::string*>(v));
    default: return Value();
  }
}

// Converts one value into *slot. `stored` is false when nothing was stored
// (the destination keeps what it holds).
base::Status ToValue(const TypeInfo* t, const void* v, Value* slot, bool* stored);

// Adds to *m and does not clear it, which is what lets inline records write into their parent's
// map. A member left out by omitempty does not remove a key that is already there.
base::Status RecordInto(const TypeInfo* t, const void* v, ValueMap* m) {
  for (const Field& f : t->record->fields) {
    std::string key = KeyOf(f);
    if (key == "-") continue;
    const TypeInfo* ft = f.type();
    const void* fv = f.Get(v);
    if (f.omit_empty() && IsZero(ft, fv)) continue;
    if (key.empty()) {
      // Inline: into this same map.
      if (ft->leaf == nullptr && ft->kind == Kind::kRecord) {
        UNICORV_RETURN_IF_ERROR(RecordInto(ft, fv, m));
      } else {
        Value tmp;
        bool stored = false;
        UNICORV_RETURN_IF_ERROR(ToValue(ft, fv, &tmp, &stored));
        // Inline content has no key of its own, so only a map can be merged; entries of the same
        // name replace those written by earlier fields.
        if (stored && tmp.is_map()) {
          for (auto& [k, x] : tmp.as_map()) (*m)[k] = std::move(x);
        }
      }
      continue;
    }
    if (IsSimple(ft->kind)) {
      (*m)[key] = SimpleValue(ft, fv);
      continue;
    }
    Value slot;
    bool stored = false;
    // The result of stored is not looked at: an absent optional without omitempty still gets its
    // key, holding the slot as it was made.
    UNICORV_RETURN_IF_ERROR(ToValue(ft, fv, &slot, &stored));
    (*m)[key] = std::move(slot);
  }
  return base::OkStatus();
}

base::Status ToValue(const TypeInfo* t, const void* v, Value* slot, bool* stored) {
  *stored = true;
  // Leaves come before the switch on kind, since a leaf may have one of the ordinary kinds while
  // its JSON form differs from it.
  if (t->leaf != nullptr) {
    std::string json;
    UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(t, v, &json));
    if (json == "null") {
      *stored = false;
      return base::OkStatus();
    }
    Value parsed;
    base::Status st;
    if (json[0] == '"' || json[0] == '{') {
      st = reflect::ParseJsonValue(json, &parsed);
    } else {
      st = reflect::ParseJsonValue(json, &parsed);
      // A leaf that encodes to neither a string nor an object has to be an integer. A leaf written
      // as true, for instance, ends in an error.
      if (st.ok() && parsed.type() != Value::Type::kInt) {
        st = base::InvalidArgument("json: cannot unmarshal " + std::string(reflect::ValueTypeName(parsed.type())) +
                                   " into value of type int64");
      }
    }
    if (!st.ok()) return base::InvalidArgument("error decoding from json: " + st.message());
    *slot = std::move(parsed);
    return base::OkStatus();
  }
  switch (t->kind) {
    case Kind::kOptional:
      if (!t->opt.has(v)) {
        *stored = false;
        return base::OkStatus();
      }
      // Passing stored through lets a leaf inside the optional still report that it has nothing to
      // store.
      return ToValue(t->elem, t->opt.get(const_cast<void*>(v)), slot, stored);
    case Kind::kBytes: {
      const auto& b = *static_cast<const reflect::Bytes*>(v);
      // Null bytes give an empty Value, whereas present bytes of length zero go on to be encoded
      // as a string, so the two stay distinct in the output.
      if (b.is_null && b.data.empty()) *slot = Value();
      else *slot = Value(reflect::Base64Encode(b.data));
      return base::OkStatus();
    }
    case Kind::kList: {
      // The list gets its full length first. An element that stores nothing keeps its place, so
      // the positions of the others do not shift.
      ValueList l(t->list.size(v));
      for (size_t i = 0; i < l.size(); ++i) {
        bool s = false;
        UNICORV_RETURN_IF_ERROR(ToValue(t->elem, t->list.at(const_cast<void*>(v), i), &l[i], &s));
      }
      *slot = Value(std::move(l));
      return base::OkStatus();
    }
    case Kind::kMap: {
      ValueMap m;
      struct Ctx { const TypeInfo* elem; ValueMap* m; base::Status st; } c{t->elem, &m, {}};
      // The callback captures nothing, so the element type, the target map and the status reach it
      // through Ctx. The status must be read after the walk, as that is the only way an element's
      // error gets out.
      t->map.each(v, &c, [](void* p, const std::string& k, const void* e) {
        auto* c = static_cast<Ctx*>(p);
        bool s = false;
        // The entry is made before the conversion, so a key whose value stores nothing is still
        // present in the result.
        Value& dst = (*c->m)[k];
        c->st = ToValue(c->elem, e, &dst, &s);
        return c->st.ok();
      });
      UNICORV_RETURN_IF_ERROR(c.st);
      *slot = Value(std::move(m));
      return base::OkStatus();
    }
    case Kind::kRecord: {
      ValueMap m;
      UNICORV_RETURN_IF_ERROR(RecordInto(t, v, &m));
      *slot = Value(std::move(m));
      return base::OkStatus();
    }
    default:
      // Reached for scalars inside lists, maps and optionals; RecordInto handles direct scalar
      // members itself.
      if (IsSimple(t->kind)) {
        *slot = SimpleValue(t, v);
        return base::OkStatus();
      }
      return base::InvalidArgument("unrecognized type: " + std::string(reflect::KindName(t->kind)));
  }
}

std::string SourceTypeName(const Value& v) { return std::string(reflect::ValueTypeName(v.type())); }

base::Status CannotConvert(const Value& src, const TypeInfo* t) {
  return base::InvalidArgument("cannot convert " + SourceTypeName(src) + " to " + t->name);
}

// REQUIRES: src holds an integer, signed or unsigned. The range is checked before the write, so *v
// is unchanged when this returns false: 300 for an int8_t is refused and the old value stays.
template <typename I>
bool StoreInteger(const Value& src, void* v) {
  if (src.type() == Value::Type::kInt) {
    int64_t x = src.as_int();
    if constexpr (std::is_signed_v<I>) {
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<I>::max()) return false;
    }
    *static_cast<I*>(v) = static_cast<I>(x);
    return true;
  }
  uint64_t x = src.as_uint();
  if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
  *static_cast<I*>(v) = static_cast<I>(x);
  return true;
}

bool StoreIntegerKind(Kind k, const Value& src, void* v) {
  switch (k) {
    case Kind::kInt8: return StoreInteger<int8_t>(src, v);
    case Kind::kInt16: return StoreInteger<int16_t>(src, v);
    case Kind::kInt32: return StoreInteger<int32_t>(src, v);
    case Kind::kInt64: return StoreInteger<int64_t>(src, v);
    case Kind::kUint8: return StoreInteger<uint8_t>(src, v);
    case Kind::kUint16: return StoreInteger<uint16_t>(src, v);
    case Kind::kUint32: return StoreInteger<uint32_t>(src, v);
    case Kind::kUint64: return StoreInteger<uint64_t>(src, v);
    default: return false;
  }
}

base::Status FromValue(const Value& src, const TypeInfo* t, void* v);

// Used for leaves: the value is written as JSON text and the type's own decoder reads it, so forms
// such as times need no code here.
base::Status ViaJson(const Value& src, const TypeInfo* t, void* v) {
  auto json = reflect::ValueToJson(src);
  if (!json.ok()) return base::InvalidArgument("error encoding " + SourceTypeName(src) + " to json: " + json.status().message());
  return reflect::DecodeJson(*json, t, v);
}

// Driven by the fields and not by the map, so keys that no field asks for are ignored without an
// error. On an error the fields handled so far keep their new values.
base::Status RecordFrom(const ValueMap& m, const TypeInfo* t, void* v) {
  for (const Field& f : t->record->fields) {
    std::string key = KeyOf(f);
    const TypeInfo* ft = f.type();
    void* fv = f.Get(v);
    if (key.empty()) {
      if (ft->leaf == nullptr && ft->kind == Kind::kRecord) {
        // An inline record reads from the same map as its parent, the reverse of what RecordInto
        // does.
        UNICORV_RETURN_IF_ERROR(RecordFrom(m, ft, fv));
      } else {
        UNICORV_RETURN_IF_ERROR(FromValue(Value(m), ft, fv));
      }
      continue;
    }
    auto it = m.find(key);
    if (it == m.end() || it->second.is_null()) {
      // A missing key and an explicit null both reset the member, so a record that is reused keeps
      // no old value for it.
      ft->reset(fv);
      continue;
    }
    UNICORV_RETURN_IF_ERROR(FromValue(it->second, ft, fv));
  }
  return base::OkStatus();
}

// Null resets a destination of whatever type, so the code below deals with real values only. An
// error deep inside a list, map or record can leave the destination partly filled.
base::Status FromValue(const Value& src, const TypeInfo* t, void* v) {
  if (src.is_null()) {
    t->reset(v);
    return base::OkStatus();
  }
  if (IsSimple(t->kind)) {
    Value::Type st = src.type();
    Kind k = t->kind;
    bool is_int = reflect::IsInteger(k), is_float = k == Kind::kFloat32 || k == Kind::kFloat64;
    if (st == Value::Type::kBool && k == Kind::kBool) {
      *static_cast<bool*>(v) = src.as_bool();
      return base::OkStatus();
    }
    if (st == Value::Type::kInt || st == Value::Type::kUint) {
      if (is_int) {
        if (!StoreIntegerKind(k, src, v)) {
          return base::InvalidArgument("cannot convert " + SourceTypeName(src) + " to " + t->name + ": out of range");
        }
        return base::OkStatus();
      }
      if (is_float || k == Kind::kString) return CannotConvert(src, t);
    }
    if (st == Value::Type::kDouble) {
      double d = src.as_double();
      if (is_int) {
        // 2.0 is accepted for an integer member and 2.5 is not. Infinity equals its own truncation
        // and passes here; the range test that follows stops it.
        if (d != std::trunc(d) || std::isnan(d)) return CannotConvert(src, t);
        // The lower bound, -2^63, is itself allowed, while 2^63 is not, because casting it to
        // int64_t would be undefined. The test must therefore stand before the cast.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return CannotConvert(src, t);
        // The narrower range is still to be checked: 300.0 passes the tests above and fails here
        // for an int8 member.
        if (!StoreIntegerKind(k, Value(static_cast<int64_t>(d)), v)) return CannotConvert(src, t);
        return base::OkStatus();
      }
      if (is_float) {
        if (k == Kind::kFloat32) *static_cast<float*>(v) = static_cast<float>(d);
        else *static_cast<double*>(v) = d;
        return base::OkStatus();
      }
    }
    if (st == Value::Type::kString && k == Kind::kString) {
      *static_cast<std::string*>(v) = src.as_string();
      return base::OkStatus();
    }
    // A scalar leaf gets here when the source type does not match its kind directly, and its own
    // decoder may still accept the value.
    if (t->leaf != nullptr) return ViaJson(src, t, v);
    return base::InvalidArgument("unrecognized type: " + std::string(reflect::KindName(k)));
  }
  // Must precede the switch: a leaf of record kind that is written as a string would otherwise be
  // refused for not being a map.
  if (t->leaf != nullptr) return ViaJson(src, t, v);
  switch (t->kind) {
    case Kind::kMap: {
      if (!src.is_map()) return base::InvalidArgument("cannot restore map from " + SourceTypeName(src));
      // Cleared first so that the result holds exactly the keys of src and none from before.
      t->map.clear(v);
      for (const auto& [k, e] : src.as_map()) {
        // The slot is made before the null test, so a key with a null value stays in the map with
        // the content that slot gives it.
        void* slot = t->map.slot(v, k);
        if (!e.is_null()) UNICORV_RETURN_IF_ERROR(FromValue(e, t->elem, slot));
      }
      return base::OkStatus();
    }
    case Kind::kBytes: {
      if (!src.is_string()) return base::InvalidArgument("cannot restore slice from " + SourceTypeName(src));
      auto& b = *static_cast<reflect::Bytes*>(v);
      if (src.as_string().empty()) {
        b = reflect::Bytes();
        return base::OkStatus();
      }
      std::string out;
      // Decoded into a separate string, so b keeps its old content when the text is not valid
      // base64.
      base::Status st = reflect::Base64Decode(src.as_string(), &out);
      if (!st.ok()) return base::InvalidArgument("error decoding from json: " + st.message());
      b = reflect::Bytes(std::move(out));
      return base::OkStatus();
    }
    case Kind::kList: {
      if (!src.is_list()) return base::InvalidArgument("cannot restore slice from " + SourceTypeName(src));
      const auto& l = src.as_list();
      // Shrinking to nothing first drops the old elements; otherwise those at the front would be
      // reused along with what they held.
      t->list.resize(v, 0);
      t->list.resize(v, l.size());
      for (size_t i = 0; i < l.size(); ++i) UNICORV_RETURN_IF_ERROR(FromValue(l[i], t->elem, t->list.at(v, i)));
      return base::OkStatus();
    }
    case Kind::kOptional:
      // A null source has returned already, so the optional ends up present here. It is emptied
      // first so that the inner value does not build on the old one.
      t->opt.reset(v);
      return FromValue(src, t->elem, t->opt.emplace(v));
    case Kind::kRecord:
      if (!src.is_map()) return base::InvalidArgument("cannot restore struct from: " + SourceTypeName(src));
      return RecordFrom(src.as_map(), t, v);
    default:
      return base::InvalidArgument("unrecognized type: " + std::string(reflect::KindName(t->kind)));
  }
}

// Kind, namespace and name of an object's nested map, for messages.
std::string Identity(const ValueMap& m) {
  // A missing or non-string entry gives an empty text, so a message can be built from a malformed
  // object too.
  auto text = [](const Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
  const Value* meta = nullptr;
  auto it = m.find("metadata");
  if (it != m.end()) meta = &it->second;
  auto kind_it = m.find("kind");
  std::string kind = text(kind_it == m.end() ? nullptr : &kind_it->second);
  std::string ns = meta ? text(meta->Find("namespace")) : "";
  std::string name = meta ? text(meta->Find("name")) : "";
  return "kind=" + (kind.empty() ? "<none>" : kind) + " namespace=" + ns + " name=" + name;
}

// The JSON way of the mismatch check: the record written as JSON and read
// back into a nested map.
base::Status ToUnstructuredViaJSON(const TypeInfo* t, const void* record, ValueMap* out) {
  std::string json;
  UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(t, record, &json));
  Value parsed;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(json, &parsed));
  // JSON that is not an object leaves *out as it was, just as ToUnstructured adds nothing for a
  // leaf with such a form.
  if (parsed.is_map()) *out = parsed.as_map();
  return base::OkStatus();
}

// The JSON way back: the map written as JSON and read into the record.
base::Status FromUnstructuredViaJSON(const ValueMap& src, const TypeInfo* t, void* record) {
  UNICORV_ASSIGN_OR_RETURN(std::string json, reflect::ValueToJson(Value(src)));
  return reflect::DecodeJson(json, t, record);
}

}  // namespace

// Merges into *target without clearing it. With mismatch detection on, target has to be empty at
// the start: the whole map is compared with the JSON result, and a key left from before would
// count as a mismatch.
base::Status Converter::ToUnstructured(const TypeInfo* t, const void* record, ValueMap* target) const {
  if (record == nullptr || target == nullptr || t->kind != Kind::kRecord) {
    return base::InvalidArgument("ToUnstructured requires a non-nil pointer to an object, got " + t->name);
  }
  base::Status st;
  if (t->leaf != nullptr) {
    Value tmp;
    bool stored = false;
    st = ToValue(t, record, &tmp, &stored);
    if (st.ok() && stored && tmp.is_map()) {
      for (auto& [k, x] : tmp.as_map()) (*target)[k] = std::move(x);
    }
  } else {
    st = RecordInto(t, record, target);
  }
  if (mismatch_detection_) {
    ValueMap via;
    base::Status jst = ToUnstructuredViaJSON(t, record, &via);
    // Both ways have to agree on success or failure, and the message is that of the one that
    // failed. When both fail, st is simply returned.
    if (st.ok() != jst.ok()) {
      base::LogFatal("ToUnstructured unexpected error for {}: error: {}", Identity(*target), st.ok() ? jst.message() : st.message());
    }
    if (st.ok() && !(Value(via) == Value(*target))) {
      base::LogFatal("ToUnstructured mismatch for {}", Identity(*target));
    }
  }
  return st;
}

base::Status Converter::FromUnstructured(const ValueMap& src, const TypeInfo* t, void* record) const {
  if (record == nullptr || t->kind != Kind::kRecord) {
    return base::InvalidArgument("FromUnstructured requires a non-nil pointer to an object, got " + t->name);
  }
  // A record that is a leaf goes to FromValue, which decodes it through JSON; RecordFrom would go
  // by its fields.
  base::Status st = t->leaf != nullptr ? FromValue(Value(src), t, record) : RecordFrom(src, t, record);
  if (mismatch_detection_) {
    // A second record for the JSON way, owned here. It is destroyed on both paths, also before
    // LogFatal.
    void* other = t->make();
    base::Status jst = FromUnstructuredViaJSON(src, t, other);
    if (st.ok() != jst.ok()) {
      t->destroy(other);
      base::LogFatal("FromUnstructured unexpected error for {}: error: {}", Identity(src), st.ok() ? jst.message() : st.message());
    }
    // When both ways failed there is nothing to compare, and the records may be half filled, so
    // they count as the same.
    bool same = !st.ok() || api::equality::Semantic().DeepEqual(t, record, other);
    t->destroy(other);
    if (!same) base::LogFatal("FromUnstructured mismatch for {}", Identity(src));
  }
  return st;
}

// Unset or empty means off without a message. Other text outside the two lists, such as "yes" or
// "tRUE", also means off but is reported through HandleError.
bool ParseDetectorSwitch(const char* value) {
  // Needed before the string_view is made, which must not be built from a null pointer.
  if (value == nullptr || *value == 0) return false;
  std::string_view v = value;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  util::runtime::HandleError(
      base::InvalidArgument("Couldn't parse '" + std::string(v) + "' as bool for unstructured mismatch detection"));
  return false;
}

const Converter& DefaultConverter() {
  // A function-local static: the environment is read once, at the first call, even with several
  // threads, and a later change of the variable has no effect.
  static const Converter c(ParseDetectorSwitch(std::getenv("CORV_PATCH_CONVERSION_DETECTOR")));
  return c;
}

}  // namespace unicorv::machinery::conversion::unstructured
