// What the evaluator needs of values: their text form, their type names in
// messages, and the six comparisons with their type rules.
//
// Comparison classes: booleans, signed integers, unsigned integers, floating
// numbers and texts. Null, absent, lists and maps have none. Same-class
// values compare by value (texts byte by byte), a signed and an unsigned
// integer compare as numbers, any other pair is "incompatible types for
// comparison"; ordering booleans is "invalid type for comparison".
// A JSON document decoded by DecodeJSON holds floating numbers only, so
// compare its numbers with floating literals (@.price<10.0).
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/util/jsonpath/item.h"

namespace unicorv::client::util::jsonpath {

// The default text form: texts without quotes, numbers in their shortest
// form that reads back (exponent form below 1e-4 and from 1e6 on: 1e+06),
// null as "<nil>", lists as "[a b]", maps as "map[k:v k2:v2]", absent as
// "<no value>".
std::string FormatItem(const Item& v);
void AppendValueText(std::string* out, const machinery::reflect::Value& v);
// A floating number the same way: 3600, 0.5, 1e+06, 1e-05, +Inf, NaN.
std::string FormatFloat(double v);

// The type name messages show: "map", "slice", "string", "float64", ...;
// "<no value>" for absent.
std::string_view ItemTypeName(const Item& v);

// Whether `a` equals any of `others` (examined in order; the first equal one
// ends the search).
base::Result<bool> Eq(const Item& a, std::span<const Item> others);
base::Result<bool> Eq(const Item& a, const Item& b);
base::Result<bool> Ne(const Item& a, const Item& b);
base::Result<bool> Lt(const Item& a, const Item& b);
base::Result<bool> Le(const Item& a, const Item& b);
base::Result<bool> Gt(const Item& a, const Item& b);
base::Result<bool> Ge(const Item& a, const Item& b);

// A JSON document with every number as a 64-bit floating value, the form
// templates are written for (an integer literal in a filter is a signed
// integer and does not compare with them).
base::Result<machinery::reflect::Value> DecodeJSON(std::string_view json);

}  // namespace unicorv::client::util::jsonpath
