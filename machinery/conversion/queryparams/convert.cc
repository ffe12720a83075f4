/*
 * Turns a described record into query values by walking its field table, then writes such values
 * as one query string. Convert checks its input and hands the record to AddFields, which unwraps
 * optionals, sends scalars and list elements to AddValue, and calls itself for nested records with
 * the same output map. AddValue applies the omitempty rule and takes its text from ScalarText.
 * Encode works on the finished map alone, so the values held in the map are still unescaped.
 */
#include "machinery/conversion/queryparams/convert.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::conversion::queryparams {
namespace {

using reflect::Field;
using reflect::Kind;
using reflect::TypeInfo;

bool IsScalar(Kind k) {
  return k == Kind::kBool || reflect::IsInteger(k) || k == Kind::kFloat32 || k == Kind::kFloat64 || k == Kind::kString;
}

// Zero means equal to a freshly made default value, whatever the kind. The temporary is made and
// destroyed through the type table because its C++ type is unknown here.
bool IsZero(const TypeInfo* t, const void* v) {
  void* zero = t->make();
  bool z = t->equal(zero, v);
  t->destroy(zero);
  return z;
}

std::string ScalarText(const TypeInfo* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: return *static_cast<const bool*>(v) ? "true" : "false";
    // The 8-bit types widen to int in to_string, so 65 gives "65" and not the letter A.
    case Kind::kInt8: return std::to_string(*static_cast<const int8_t*>(v));
    case Kind::kInt16: return std::to_string(*static_cast<const int16_t*>(v));
    case Kind::kInt32: return std::to_string(*static_cast<const int32_t*>(v));
    case Kind::kInt64: return std::to_string(*static_cast<const int64_t*>(v));
    case Kind::kUint8: return std::to_string(*static_cast<const uint8_t*>(v));
    case Kind::kUint16: return std::to_string(*static_cast<const uint16_t*>(v));
    case Kind::kUint32: return std::to_string(*static_cast<const uint32_t*>(v));
    case Kind::kUint64: return std::to_string(*static_cast<const uint64_t*>(v));
    case Kind::kFloat32: return FormatValueFloat(*static_cast<const float*>(v), true);
    case Kind::kFloat64: return FormatValueFloat(*static_cast<const double*>(v), false);
    case Kind::kString: return *static_cast<const std::string*>(v);
    default: return "";
  }
}

void AddValue(Values* out, const std::string& name, const TypeInfo* t, const void* v, bool omitempty) {
  // The null test has to come first, as IsZero reads through v. Without omitempty an absent
  // optional passes on and adds an empty text.
  if (omitempty && (v == nullptr || IsZero(t, v))) return;
  std::string text = v == nullptr ? std::string() : ScalarText(t, v);
  if (text == "<nil>") text.clear();
  (*out)[name].push_back(std::move(text));
}

// The recursion shares out, so members with the same JSON name at two levels append to one key
// instead of replacing each other.
void AddFields(const TypeInfo* t, const void* rec, Values* out) {
  for (const Field& f : t->record->fields) {
    if (f.skip_json() || f.json_name.empty() || f.json_name == "-") continue;
    const std::string& name = f.json_name;
    bool omit = f.omit_empty();
    const TypeInfo* ft = f.type();
    const void* fv = f.Get(rec);
    if (ft->kind == Kind::kOptional) {
      // From here a null fv means an absent optional and ft is the type inside it. Only the scalar
      // branch passes a null on; the list and record branches skip it.
      fv = ft->opt.has(fv) ? ft->opt.get(const_cast<void*>(fv)) : nullptr;
      ft = ft->elem;
    }
    if (IsScalar(ft->kind)) {
      AddValue(out, name, ft, fv, omit);
    } else if (ft->kind == Kind::kList && IsScalar(ft->elem->kind)) {
      if (fv == nullptr) continue;
      size_t n = ft->list.size(fv);
      for (size_t i = 0; i < n; ++i) AddValue(out, name, ft->elem, ft->list.at(const_cast<void*>(fv), i), omit);
    } else if (ft->kind == Kind::kRecord || ft->kind == Kind::kLeaf) {
      if (fv == nullptr) {
        // An absent record or leaf adds nothing.
        continue;
      }
      if (omit && IsZero(ft, fv)) continue;
      // Tested before the recursion, so a record with a text form gives one value and its members
      // are not visited.
      if (ft->leaf != nullptr && ft->leaf->format_text != nullptr) {
        (*out)[name].push_back(ft->leaf->format_text(fv));
      } else if (ft->kind == Kind::kRecord) {
        AddFields(ft, fv, out);
      }
    }
  }
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 as an index. The two bytes of é
  // become %C3%A9.
  for (unsigned char c : s) {
    if (Unreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string FormatValueFloat(double v, bool single_precision) {
  char buf[64];
  std::to_chars_result r = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // inf / nan
  int exp = std::atoi(sci.c_str() + e + 1);
  // 1234567 is first written as 1.234567e+06, and exponent 6 keeps that form. 123456 has exponent
  // 5 and is written again in fixed form.
  if (exp < -4 || exp >= 6) {
    // The exponent has a sign and at least two digits, as the query form writes it.
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    char eb[8];
    std::snprintf(eb, sizeof eb, "%c%02d", sign, a);
    return mant + "e" + eb;
  }
  r = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

base::Result<Values> Convert(const TypeInfo* t, const void* record) {
  Values out;
  // Null is answered before the kind is checked, so a null record of a type that is no record
  // gives an empty result, not an error.
  if (record == nullptr) return out;
  if (t->kind != Kind::kRecord) return base::InvalidArgument("expecting a pointer to a struct");
  AddFields(t, record, &out);
  return out;
}

std::string Encode(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& x : vals) {
      // A pair writes at least "=", so out is empty only before the first one.
      if (!out.empty()) out.push_back('&');
      out += Escape(k) + "=" + Escape(x);
    }
  }
  return out;
}

}  // namespace unicorv::machinery::conversion::queryparams
