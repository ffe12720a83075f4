/*
 * Renders evaluator values as text and compares them under fixed type rules. The text side
 * recurses through lists and maps, with floating numbers sent to their own formatter. The
 * comparison side first sorts each operand into a class, then compares within that class or across
 * signed and unsigned integers. Eq and Lt hold the actual rules; Ne, Le, Gt and Ge are built from
 * them, so a type error raised there reaches the caller unchanged. JSON decoding belongs here
 * because it turns integers into floating numbers, which decides the class that document numbers
 * fall into.
 */
#include "client/util/jsonpath/values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "client/util/jsonpath/errors.h"

namespace unicorv::client::util::jsonpath {

using machinery::reflect::Value;

// The number is written in shortest scientific form first, because the choice of notation depends
// on its decimal exponent. 123456 gives 1.23456e+05, exponent 5, and is rewritten as 123456;
// 1000000 gives 1e+06, exponent 6, and stays as it is.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  // atoi accepts the sign and the leading zero, so "+06" reads as 6 and "-05" as -5.
  int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (v == 0 || (exp >= -4 && exp < 6)) {
    // The exponent range keeps this text short, so 64 characters are enough; a value such as 1e300
    // in fixed form would need 301.
    char fixed[64];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    return std::string(fixed, f.ptr);
  }
  return std::string(s);
}

// Appends to what `out` already holds, which lets nested lists and maps write into one string.
// Texts go in without quotes or escapes, so the list ["a b"] and the list ["a","b"] both read [a
// b]: the result is for display and can't be parsed back.
void AppendValueText(std::string* out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out->append("<nil>");
      return;
    case Value::Type::kBool:
      out->append(v.as_bool() ? "true" : "false");
      return;
    case Value::Type::kInt:
      out->append(std::to_string(v.as_int()));
      return;
    case Value::Type::kUint:
      out->append(std::to_string(v.as_uint()));
      return;
    case Value::Type::kDouble:
      out->append(FormatFloat(v.as_double()));
      return;
    case Value::Type::kString:
      out->append(v.as_string());
      return;
    case Value::Type::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out->push_back(' ');
        first = false;
        AppendValueText(out, e);
      }
      out->push_back(']');
      return;
    }
    case Value::Type::kMap: {
      out->append("map[");
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k);
        out->push_back(':');
        AppendValueText(out, e);
      }
      out->push_back(']');
      return;
    }
  }
}

std::string FormatItem(const Item& v) {
  if (v.absent()) return "<no value>";
  std::string out;
  AppendValueText(&out, v.value());
  return out;
}

std::string_view ItemTypeName(const Item& v) {
  if (v.absent()) return "<no value>";
  return machinery::reflect::ValueTypeName(v.value().type());
}

namespace {

// kNone marks an operand that can't be compared at all, as opposed to two comparable operands of
// different classes; the two cases give different errors.
enum class Class { kNone, kBool, kInt, kUint, kFloat, kText };

Class ClassOf(const Item& v) {
  if (v.absent()) return Class::kNone;
  switch (v.value().type()) {
    case Value::Type::kBool: return Class::kBool;
    case Value::Type::kInt: return Class::kInt;
    case Value::Type::kUint: return Class::kUint;
    case Value::Type::kDouble: return Class::kFloat;
    case Value::Type::kString: return Class::kText;
    default: return Class::kNone;
  }
}

// Expects `ca` to be the class of `a` and not kNone, which Eq checks once before its loop. The
// class of `b` is tested before its value is read, since an absent item has none to compare.
base::Result<bool> EqualPair(const Item& a, Class ca, const Item& b) {
  Class cb = ClassOf(b);
  if (cb == Class::kNone) return ErrBadComparisonType();
  const Value& x = a.value();
  const Value& y = b.value();
  if (ca == cb) {
    switch (ca) {
      case Class::kBool: return x.as_bool() == y.as_bool();
      case Class::kInt: return x.as_int() == y.as_int();
      case Class::kUint: return x.as_uint() == y.as_uint();
      case Class::kFloat: return x.as_double() == y.as_double();
      case Class::kText: return x.as_string() == y.as_string();
      case Class::kNone: break;
    }
  }
  // The sign test must come before the cast: -1 cast to unsigned is 18446744073709551615 and would
  // equal that unsigned value.
  if (ca == Class::kInt && cb == Class::kUint) return x.as_int() >= 0 && static_cast<uint64_t>(x.as_int()) == y.as_uint();
  if (ca == Class::kUint && cb == Class::kInt) return y.as_int() >= 0 && x.as_uint() == static_cast<uint64_t>(y.as_int());
  return ErrBadComparison();
}

}  // namespace

// The class of `a` is checked before the list, so a null `a` with nothing to compare against
// reports the bad type, not the missing comparison.
base::Result<bool> Eq(const Item& a, std::span<const Item> others) {
  Class ca = ClassOf(a);
  if (ca == Class::kNone) return ErrBadComparisonType();
  if (others.empty()) return ErrNoComparison();
  // An error ends the search as surely as a match does, so order matters: 1 against {2, 1, "x"} is
  // true, while 1 against {"x", 1} is an error.
  for (const Item& b : others) {
    UNICORV_ASSIGN_OR_RETURN(bool equal, EqualPair(a, ca, b));
    if (equal) return true;
  }
  return false;
}

base::Result<bool> Eq(const Item& a, const Item& b) { return Eq(a, std::span<const Item>(&b, 1)); }

base::Result<bool> Ne(const Item& a, const Item& b) {
  UNICORV_ASSIGN_OR_RETURN(bool equal, Eq(a, b));
  return !equal;
}

base::Result<bool> Lt(const Item& a, const Item& b) {
  Class ca = ClassOf(a);
  if (ca == Class::kNone) return ErrBadComparisonType();
  Class cb = ClassOf(b);
  if (cb == Class::kNone) return ErrBadComparisonType();
  const Value& x = a.value();
  const Value& y = b.value();
  if (ca == cb) {
    switch (ca) {
      case Class::kInt: return x.as_int() < y.as_int();
      case Class::kUint: return x.as_uint() < y.as_uint();
      case Class::kFloat: return x.as_double() < y.as_double();
      case Class::kText: return x.as_string() < y.as_string();
      // Booleans end up here: they have a class and can be equal, but have no order.
      default: return ErrBadComparisonType();
    }
  }
  // A negative signed number is below every unsigned one, so the cast is reached only for values
  // that it keeps unchanged.
  if (ca == Class::kInt && cb == Class::kUint) return x.as_int() < 0 || static_cast<uint64_t>(x.as_int()) < y.as_uint();
  if (ca == Class::kUint && cb == Class::kInt) return y.as_int() >= 0 && x.as_uint() < static_cast<uint64_t>(y.as_int());
  return ErrBadComparison();
}

// Eq runs only when Lt succeeded with false. Booleans are therefore rejected by Lt before Eq could
// accept them.
base::Result<bool> Le(const Item& a, const Item& b) {
  auto lt = Lt(a, b);
  if (!lt.ok() || *lt) return lt;
  return Eq(a, b);
}

// Negates the answer of Le but not its error: 2 against 2 makes Le true and the result false,
// while a text against an integer still reports incompatible types.
base::Result<bool> Gt(const Item& a, const Item& b) {
  UNICORV_ASSIGN_OR_RETURN(bool le, Le(a, b));
  return !le;
}

base::Result<bool> Ge(const Item& a, const Item& b) {
  UNICORV_ASSIGN_OR_RETURN(bool lt, Lt(a, b));
  return !lt;
}

base::Result<Value> DecodeJSON(std::string_view json) {
  Value v;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::ParseJsonValue(json, &v));
  // Iteratively: the decoder's depth limit is large.
  std::vector<Value*> todo{&v};
  // The stored pointers stay valid because only numbers are overwritten, while lists and maps are
  // walked without being resized or replaced. The visiting order doesn't affect the result.
  while (!todo.empty()) {
    Value* cur = todo.back();
    todo.pop_back();
    switch (cur->type()) {
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
      case Value::Type::kInt: *cur = Value(static_cast<double>(cur->as_int())); break;
      case Value::Type::kUint: *cur = Value(static_cast<double>(cur->as_uint())); break;
      case Value::Type::kList:
        for (Value& e : cur->as_list()) todo.push_back(&e);
        break;
      case Value::Type::kMap:
        for (auto& [k, e] : cur->as_map()) todo.push_back(&e);
        break;
      default: break;
    }
  }
  return v;
}

}  // namespace unicorv::client::util::jsonpath
