// The documentation texts of object metadata fields that tables and API
// documents show.
#pragma once

namespace unicorv::machinery::apis::meta::v1 {

inline constexpr char kObjectMetaNameDoc[] =
    "The object's name: unique among the objects of its kind in its namespace, and fixed once it is created.";
inline constexpr char kObjectMetaCreationTimestampDoc[] =
    "When the server stored the object for the first time, in UTC, to the second.";

}  // namespace unicorv::machinery::apis::meta::v1
