/*
 * Applies and creates JSON merge patches on parsed values, with thin text wrappers that parse,
 * call the value function and serialize. The three-way form makes two diffs against the modified
 * document, keeps the additions of one and the removals of the other, checks them for conflicts
 * and merges them into one patch. Throughout, a null member in a patch means removal, and
 * non-objects are replaced whole.
 */
#include "machinery/util/jsonmergepatch/merge.h"

#include <fmt/format.h>

namespace unicorv::machinery::util::jsonmergepatch {
namespace {

using reflect::ValueMap;

// Empty text counts as an empty object; `what` only names the document in the error's context.
base::Result<Value> Parse(std::string_view json, std::string_view what) {
  if (json.empty()) json = "{}";
  Value v;
  base::Status s = reflect::ParseJsonValue(json, &v);
  if (!s.ok()) return s.WithContext(fmt::format("decoding the {}", what));
  return v;
}

// Keeps only the removals (nulls) of a patch, or only everything else.
Value Filter(const Value& patch, bool keep_nulls) {
  // A patch that is not an object passes through whole for either setting, since it replaces the
  // document and has no members to sort.
  if (!patch.is_map()) return patch;
  ValueMap out;
  for (const auto& [k, v] : patch.as_map()) {
    if (v.is_null()) {
      if (keep_nulls) out.emplace(k, v);
    } else if (v.is_map()) {
      // With keep_nulls false, {"a":{"x":null},"b":{}} becomes {"b":{}}: a's object is emptied by
      // the filter and dropped, while b was empty from the start and setting it is itself an
      // addition.
      Value sub = Filter(v, keep_nulls);
      // An object that only holds removals is dropped from the additions,
      // and one without removals from the removals.
      if (!sub.as_map().empty() || (!keep_nulls && v.as_map().empty())) out.emplace(k, std::move(sub));
    } else if (!keep_nulls) {
      // Lists are copied as they are; a null inside one is an element, not a removal.
      out.emplace(k, v);
    }
  }
  return Value(std::move(out));
}

}  // namespace

// Recurses member by member. A target that is missing or not an object is treated as an empty
// object, so nulls in a newly added nested object are dropped instead of stored: {} patched with
// {"a":{"b":null}} gives {"a":{}}.
Value MergePatchValue(const Value& doc, const Value& patch) {
  if (!patch.is_map()) return patch;
  ValueMap out = doc.is_map() ? doc.as_map() : ValueMap();
  for (const auto& [k, v] : patch.as_map()) {
    if (v.is_null()) {
      out.erase(k);
      continue;
    }
    auto it = out.find(k);
    Value merged = MergePatchValue(it == out.end() ? Value() : it->second, v);
    if (it == out.end()) {
      out.emplace(k, std::move(merged));
    } else {
      it->second = std::move(merged);
    }
  }
  return Value(std::move(out));
}

base::Result<std::string> MergePatch(std::string_view doc, std::string_view patch) {
  UNICORV_ASSIGN_OR_RETURN(Value d, Parse(doc, "document"));
  UNICORV_ASSIGN_OR_RETURN(Value p, Parse(patch, "patch"));
  return reflect::ValueToJson(MergePatchValue(d, p));
}

Value CreateMergePatchValue(const Value& original, const Value& modified) {
  if (!original.is_map() || !modified.is_map()) {
    // For non-objects the empty object stands for "no change"; otherwise the modified value itself
    // is the patch.
    return original == modified ? Value(ValueMap()) : modified;
  }
  ValueMap patch;
  for (const auto& [k, mv] : modified.as_map()) {
    const Value* ov = original.Find(k);
    if (ov == nullptr) {
      patch.emplace(k, mv);
    } else if (!(*ov == mv)) {
      // Only two objects are compared further; a list that differs in one element is carried
      // whole.
      patch.emplace(k, ov->is_map() && mv.is_map() ? CreateMergePatchValue(*ov, mv) : mv);
    }
  }
  for (const auto& [k, ov] : original.as_map()) {
    // A member absent from the modified document becomes null, the mark for removal.
    if (modified.Find(k) == nullptr) patch.emplace(k, Value());
  }
  return Value(std::move(patch));
}

base::Result<std::string> CreateMergePatch(std::string_view original, std::string_view modified) {
  UNICORV_ASSIGN_OR_RETURN(Value o, Parse(original, "original document"));
  UNICORV_ASSIGN_OR_RETURN(Value m, Parse(modified, "modified document"));
  return reflect::ValueToJson(CreateMergePatchValue(o, m));
}

base::Result<std::string> CreateThreeWayJSONMergePatch(
    std::string_view original, std::string_view modified, std::string_view current,
    const std::vector<strategicpatch::PreconditionFunc>& preconditions) {
  UNICORV_ASSIGN_OR_RETURN(Value o, Parse(original, "original document"));
  UNICORV_ASSIGN_OR_RETURN(Value m, Parse(modified, "modified document"));
  UNICORV_ASSIGN_OR_RETURN(Value c, Parse(current, "current document"));
  // Comparing with current finds what still has to be set. It also yields nulls for members that
  // exist only in current; the filter discards those, so they stay in place.
  Value additions = Filter(CreateMergePatchValue(c, m), false);
  // Removals come from original instead, so only members that were once in it can be deleted.
  Value removals = Filter(CreateMergePatchValue(o, m), true);
  UNICORV_ASSIGN_OR_RETURN(bool conflict, strategicpatch::HasConflicts(additions, removals));
  if (conflict) {
    auto a = reflect::ValueToJson(additions), r = reflect::ValueToJson(removals);
    return base::Aborted(fmt::format("patches conflict: additions {} and removals {}", a.value_or("?"), r.value_or("?")));
  }
  // The removals must be the document and the additions the patch. Nulls already in the document
  // are kept, whereas nulls in the patch would erase members and vanish from the result.
  Value patch = MergePatchValue(removals, additions);
  if (patch.is_map()) {
    // Each precondition sees the combined patch, not the resulting document, and the first refusal
    // ends the call.
    for (const auto& ok : preconditions) {
      if (!ok(patch.as_map())) {
        return base::FailedPrecondition("precondition failed for: " + reflect::ValueToJson(patch).value_or("?"));
      }
    }
  }
  return reflect::ValueToJson(patch);
}

}  // namespace unicorv::machinery::util::jsonmergepatch
