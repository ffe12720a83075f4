// Setting one member of a record from text by its dotted path of member
// names (the launcher's --extra-config entries).
//
// Each path part names a member exactly (letter case matters), inline
// members' fields included (the shallowest match wins; a name found twice at
// that depth is not found); optionals are followed when present. The text
// is converted to the reached member's type: int32/int64 (decimal with at
// most one sign, and the value must fit the member's width), text,
// float/double, bool ("1", "t", "T", "TRUE", "true", "True" and the false
// forms), a list of texts (split at every comma), or a leaf's own text form
// (refused as "Error converting input <text> to <leaf type name>: <parser's
// error>"); anything else fails with "Unable to set type <kind>.".
#pragma once

#include <string_view>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect {

base::Status SetByPath(const TypeInfo* t, void* record, std::string_view path, std::string_view value);

template <typename T>
base::Status SetByPath(T* record, std::string_view path, std::string_view value) {
  return SetByPath(TypeOf<T>(), record, path, value);
}

}  // namespace unicorv::machinery::reflect
