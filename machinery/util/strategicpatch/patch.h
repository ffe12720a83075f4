// Strategic merge patches: JSON merge patches that know, from a record's
// field table, which lists merge entry by entry (and by which key) and which
// are replaced whole.
//
// Applying a patch to a document:
//   - a member set to null is removed; any other member replaces, or for
//     maps merges into, the document's member;
//   - a list whose field has the "merge" strategy merges: entries of records
//     are matched by the field's merge key (a patch entry merges into the
//     matching entry or is appended; {"<key>": v, "$patch": "delete"} removes
//     it); primitive entries are added when absent; every other list is
//     replaced whole;
//   - "$patch": "replace" in a map replaces the whole map, "delete" removes
//     it, "merge" is the default; an entry {"$patch": "replace"} in a list
//     replaces the whole list with the other entries;
//   - "$deleteFromPrimitiveList/<member>": values removed from that list;
//   - "$retainKeys": the members of the map that survive (others are cleared);
//     every member the patch sets must be in it;
//   - "$setElementOrder/<member>": the order of a merged list's entries.
// Directives never appear in the result. Members the field table does not
// know are merged with the defaults (maps merge, lists are replaced).
//
// Thread safety: pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"
#include "machinery/reflect/value.h"

namespace unicorv::machinery::util::strategicpatch {

using reflect::TypeInfo;
using reflect::Value;
using reflect::ValueMap;

inline constexpr std::string_view kDirectiveMarker = "$patch";
inline constexpr std::string_view kReplaceDirective = "replace";
inline constexpr std::string_view kDeleteDirective = "delete";
inline constexpr std::string_view kMergeDirective = "merge";
inline constexpr std::string_view kRetainKeysDirective = "$retainKeys";
inline constexpr std::string_view kDeleteFromPrimitiveListPrefix = "$deleteFromPrimitiveList/";
inline constexpr std::string_view kSetElementOrderPrefix = "$setElementOrder/";

// The document patched; `schema` is the record type of the document (null:
// no field table, defaults everywhere).
base::Result<std::string> StrategicMergePatch(std::string_view original, std::string_view patch,
                                              const TypeInfo* schema);
base::Result<ValueMap> StrategicMergeMapPatch(const ValueMap& original, const ValueMap& patch,
                                              const TypeInfo* schema);

// A test a created patch must pass (for example: it must not change the name).
using PreconditionFunc = std::function<bool(const ValueMap& patch)>;
// The patch leaves the top-level member `key` alone.
PreconditionFunc RequireKeyUnchanged(std::string key);
// The patch leaves the member `key` of "metadata" alone.
PreconditionFunc RequireMetadataKeyUnchanged(std::string key);

// The patch that turns `original` into `modified`: only what differs; removed
// members set to null; merged lists patched entry by entry; other lists that
// differ carried whole; identical documents give "{}". A failed precondition
// gives a FailedPrecondition error.
base::Result<std::string> CreateTwoWayMergePatch(std::string_view original, std::string_view modified,
                                                 const TypeInfo* schema,
                                                 const std::vector<PreconditionFunc>& preconditions = {});
base::Result<ValueMap> CreateTwoWayMergeMapPatch(const ValueMap& original, const ValueMap& modified,
                                                 const TypeInfo* schema,
                                                 const std::vector<PreconditionFunc>& preconditions = {});

// Whether two patches set some common member to different values.
base::Result<bool> HasConflicts(const Value& left, const Value& right);

}  // namespace unicorv::machinery::util::strategicpatch
