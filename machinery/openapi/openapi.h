// What the OpenAPI document builder and the self-describing value types share:
// the table from a declared type name to an OpenAPI type and format, and the
// escaping of definition names inside JSON pointers.
//
// Type names are those the record description prints for a field's declared
// type (reflect::KindName for the primitives: "int64", "string", "[]byte" ...)
// plus "int", "uint" and "byte" for the word-size and byte types,
// "time.Time" for the standard point in time, "interface{}" for a value of no
// fixed type, and the OpenAPI names "integer", "number" and "boolean".
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace unicorv::machinery::openapi {

struct TypeFormat {
  std::string_view type;    // "" when the name is not in the table
  std::string_view format;  // "" when the type has no format
  bool operator==(const TypeFormat&) const = default;
};

// The table row for `type_name`; two empty texts when it has none, in which
// case the builder refers to a definition of the type instead.
TypeFormat GetOpenAPITypeFormat(std::string_view type_name);

// A JSON pointer reference token: "~" becomes "~0", then "/" becomes "~1".
std::string EscapeJsonPointer(std::string_view token);

}  // namespace unicorv::machinery::openapi
