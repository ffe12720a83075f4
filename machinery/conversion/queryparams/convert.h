// Option records as URL query values: each member under its JSON name.
//
// Scalars (and optionals of them) become one value; lists of scalars one
// value per element; a nested record without a text form of its own adds
// its own members at the same level; a leaf with a text form (a time, a
// quantity) adds that text. Members without a JSON name (inline, "-") and
// maps, lists of records and the like add nothing. With omitempty a zero
// value adds nothing; an absent optional scalar without omitempty adds "",
// while an absent optional record, leaf or list adds nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::conversion::queryparams {

using Values = std::map<std::string, std::vector<std::string>>;

// REQUIRES: t is a record (else "expecting a pointer to a struct").
base::Result<Values> Convert(const reflect::TypeInfo* t, const void* record);

template <typename T>
base::Result<Values> Convert(const T& record) {
  return Convert(reflect::TypeOf<T>(), &record);
}

// A floating-point value's text: the shortest decimal that reads back
// exactly, in exponent form ("1e+06") when the exponent is below -4 or at
// least 6.
std::string FormatValueFloat(double v, bool single_precision);

// "a=1&b=2", keys in order, values percent-encoded.
std::string Encode(const Values& v);

}  // namespace unicorv::machinery::conversion::queryparams
