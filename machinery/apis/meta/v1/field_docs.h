// The documentation texts of the object metadata records that tables and API
// documents show.
#pragma once

#include <functional>
#include <map>
#include <string_view>

namespace unicorv::machinery::reflect {
struct TypeInfo;
}  // namespace unicorv::machinery::reflect

namespace unicorv::machinery::apis::meta::v1 {

inline constexpr char kObjectMetaNameDoc[] =
    "The object's name: unique among the objects of its kind in its namespace, and fixed once it is created.";
inline constexpr char kObjectMetaCreationTimestampDoc[] =
    "When the server stored the object for the first time, in UTC, to the second.";

// A record's descriptions: each wire field's under its wire name, the record's
// own under the empty name.
using FieldDocs = std::map<std::string_view, std::string_view, std::less<>>;

// The descriptions of TypeMeta, ListMeta, ObjectMeta, OwnerReference,
// Initializers and Initializer; nullptr for any other type.
const FieldDocs* DocsOf(const reflect::TypeInfo* record);
// One description by wire name ("" for the record's own); empty when there is
// none.
std::string_view DocOf(const reflect::TypeInfo* record, std::string_view wire_name);

}  // namespace unicorv::machinery::apis::meta::v1
