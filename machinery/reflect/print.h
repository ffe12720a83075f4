// Record dumps for log lines and error texts, in the two forms messages ask
// for: the field form ({Name:web Port:80}) and the source form
// (Service{Name:"web", Port:80}).
//
// Both walk the field table: records print every member in declaration
// order, maps in ascending key order. A present optional prints the value it
// holds after "&" when that is a record, list or map (never an address); an
// absent one prints "<nil>" in the field form and "(*T)(nil)" in the source
// form. Leaves print their text form, or their JSON when they have none.
// Type names are the object model's own, unqualified ("Pod", "[]string").
// A Secret's Data and StringData show their keys only, each value
// "<redacted>": these dumps go to logs and errors.
//
// Thread safety: stateless; call from any thread.
#pragma once

#include <string>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect {

// The field form: records as {Name:value Other:value}, lists as [a b],
// maps as map[k:v], texts bare.
std::string FieldsText(const TypeInfo* t, const void* v);
// The source form: records as Name{Field:value, Other:value}, lists as
// []T{a, b}, maps as map[string]T{"k":v}, texts double-quoted, unsigned
// integers in hexadecimal with "0x".
std::string SourceText(const TypeInfo* t, const void* v);

template <typename T>
std::string FieldsText(const T& v) {
  return FieldsText(TypeOf<T>(), &v);
}
template <typename T>
std::string SourceText(const T& v) {
  return SourceText(TypeOf<T>(), &v);
}

}  // namespace unicorv::machinery::reflect
