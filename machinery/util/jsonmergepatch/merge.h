// Plain JSON merge patches: objects merge member by member, null removes a
// member, everything else (lists included) replaces. For documents whose
// type has no field table to guide a strategic merge.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/value.h"
#include "machinery/util/strategicpatch/patch.h"

namespace unicorv::machinery::util::jsonmergepatch {

using reflect::Value;

// `patch` applied to `doc`.
Value MergePatchValue(const Value& doc, const Value& patch);
base::Result<std::string> MergePatch(std::string_view doc, std::string_view patch);

// The merge patch that turns `original` into `modified`; "{}" when equal.
Value CreateMergePatchValue(const Value& original, const Value& modified);
base::Result<std::string> CreateMergePatch(std::string_view original, std::string_view modified);

// The patch that brings `current` to `modified` while also removing what was
// removed between `original` and `modified` (and only that: members someone
// else added to current stay). Empty texts count as "{}". Fails with
// Aborted when the additions and the removals touch the same member
// differently, FailedPrecondition when a precondition refuses the patch.
base::Result<std::string> CreateThreeWayJSONMergePatch(
    std::string_view original, std::string_view modified, std::string_view current,
    const std::vector<strategicpatch::PreconditionFunc>& preconditions = {});

}  // namespace unicorv::machinery::util::jsonmergepatch
