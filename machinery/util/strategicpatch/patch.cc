/*
 * Applies strategic merge patches to value trees and creates them by comparing two trees. Applying
 * runs through MergeMap, which handles the directives of one map and hands each ordinary member to
 * MergeMember, which recurses into maps and merges or replaces lists. Creating runs through
 * DiffMaps and DiffLists; the latter replays its own result with MergeList to find out whether the
 * patch must also state an order. Both directions read the same field table through Lookup and
 * match list entries through Compare, so they agree on what counts as the same entry. No state
 * outlives a call, and the sets of addresses used here are valid only while the lists they point
 * into stay unchanged.
 */
#include "machinery/util/strategicpatch/patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace unicorv::machinery::util::strategicpatch {
namespace {

using reflect::Kind;
using reflect::ValueList;

// The flags are independent, since one field may name several strategies. With none set, maps
// merge and lists are replaced.
struct Strategy {
  bool merge = false;
  bool replace = false;
  bool retain_keys = false;
};

// Splits at commas and ignores words it does not know; blanks are not trimmed. "merge,retainKeys"
// gives the part "merge" with the comma at 5, then drops 6 characters and reads "retainKeys", so
// both flags end up set.
Strategy ParseStrategy(std::string_view s) {
  Strategy out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    if (part == "merge") out.merge = true;
    if (part == "replace") out.replace = true;
    if (part == "retainKeys") out.retain_keys = true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last part would be read forever.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Peels all optional layers, so callers can test the kind directly. Null passes through and keeps
// meaning an unknown type.
const TypeInfo* Unwrap(const TypeInfo* t) {
  while (t != nullptr && t->kind == Kind::kOptional) t = t->elem;
  return t;
}

// What the field table says about one member of a map or record.
struct FieldMeta {
  const TypeInfo* type = nullptr;  // null: unknown
  Strategy strategy;
  // Empty when the list's entries are matched by their whole value.
  std::string merge_key;
};

// An empty result means defaults: unknown type, no strategy, no merge key. It is returned for a
// null type, for kinds without members and for a key the record lacks, so a patch may carry
// members unknown to the schema. A map gives all its keys the same element type and no strategy.
FieldMeta Lookup(const TypeInfo* t, std::string_view key) {
  t = Unwrap(t);
  if (t == nullptr) return {};
  if (t->kind == Kind::kMap) return {Unwrap(t->elem), {}, ""};
  if (t->kind != Kind::kRecord || t->record == nullptr) return {};
  size_t hint = 0;
  const reflect::JsonMember* m = t->record->FindJson(key, &hint);
  if (m == nullptr) return {};
  return {Unwrap(m->field->type()), ParseStrategy(m->field->patch_strategy), m->field->patch_merge_key};
}

// Null for anything but a list type, which makes the entries merge with the defaults.
const TypeInfo* ElemOf(const TypeInfo* t) {
  t = Unwrap(t);
  return t != nullptr && t->kind == Kind::kList ? Unwrap(t->elem) : nullptr;
}

// Keeps error messages short: at most 200 bytes of JSON plus the dots, or "?" when the value
// cannot be encoded.
std::string Brief(const Value& v) {
  auto json = reflect::ValueToJson(v, false);
  std::string s = json.ok() ? *json : "?";
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

base::Status BadPatch(std::string message) { return base::InvalidArgument(std::move(message)); }

// A total order of values that agrees with their ==: by type, then by
// content. Lists' entries are matched through it (sets and maps keyed by
// value), so a patch costs about its size and the document's, never their
// product: a list of many entries patched by as many is no quadratic work.
int Compare(const Value& a, const Value& b) {
  // Numbers of different types are never equal here: an int 1 and a uint 1 count as two distinct
  // entries or keys.
  if (a.type() != b.type()) return a.type() < b.type() ? -1 : 1;
  auto order = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.type()) {
    case Value::Type::kNull:
      return 0;
    case Value::Type::kBool:
      return order(a.as_bool(), b.as_bool());
    case Value::Type::kInt:
      return order(a.as_int(), b.as_int());
    case Value::Type::kUint:
      return order(a.as_uint(), b.as_uint());
    case Value::Type::kDouble:
      return order(a.as_double(), b.as_double());
    case Value::Type::kString:
      return order(a.as_string(), b.as_string());
    case Value::Type::kList: {
      const ValueList &x = a.as_list(), &y = b.as_list();
      // The first differing entry decides; if one list is a prefix of the other, the shorter sorts
      // first. So [1,2] comes before [1,2,0], and that before [1,3].
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i], y[i]); c != 0) return c;
      }
      return order(x.size(), y.size());
    }
    case Value::Type::kMap: {
      const ValueMap &x = a.as_map(), &y = b.as_map();
      // Both maps are walked in step, key before value, so equal maps must iterate their keys in
      // the same order. A shared beginning leaves the decision to the size.
      for (auto i = x.begin(), j = y.begin(); i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = order(i->first, j->first); c != 0) return c;
        if (int c = Compare(i->second, j->second); c != 0) return c;
      }
      return order(x.size(), y.size());
    }
  }
  return 0;
}

// The pointer overload compares what is pointed to, so equal values at different addresses are one
// key. The value overload serves maps that own their keys.
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return Compare(a, b) < 0; }
  bool operator()(const Value* a, const Value* b) const { return Compare(*a, *b) < 0; }
};
// The values of a list, by address (the list outlives the set and stays
// as it is).
using ValueSet = std::set<const Value*, ValueLess>;
ValueSet SetOf(const ValueList& l) {
  ValueSet s;
  // The loop variable must stay a reference: the address of a copy would dangle after each step.
  // Of equal values the first one's address is kept.
  for (const Value& v : l) s.insert(&v);
  return s;
}

// Marks the keys that MergeMap handles in separate steps; its member loop skips them, which keeps
// directives out of the result.
bool IsDirectiveKey(std::string_view k) {
  return k == kDirectiveMarker || k == kRetainKeysDirective || k.starts_with(kDeleteFromPrimitiveListPrefix) ||
         k.starts_with(kSetElementOrderPrefix);
}

// The "$patch" value of a map, or "" when it has none.
base::Result<std::string> DirectiveOf(const ValueMap& m) {
  auto it = m.find(kDirectiveMarker);
  if (it == m.end()) return std::string();
  // A $patch of another type is an error and is not taken for an ordinary member, at any depth the
  // merge reaches.
  if (!it->second.is_string()) return BadPatch(fmt::format("invalid $patch value {}", Brief(it->second)));
  return it->second.as_string();
}

// Declared ahead because the list functions below and MergeMap call each other for nested values.
base::Result<bool> MergeMap(ValueMap& original, const ValueMap& patch, const TypeInfo* schema);

// A patch list without its directives, entries cleaned as new values.
base::Result<ValueList> CleanList(const ValueList& patch, const TypeInfo* elem) {
  ValueList out;
  for (const Value& e : patch) {
    if (!e.is_map()) {
      out.push_back(e);
      continue;
    }
    UNICORV_ASSIGN_OR_RETURN(std::string directive, DirectiveOf(e.as_map()));
    // An entry holding nothing but its directive carries no data, so it must not leave an empty
    // map in the list.
    if (!directive.empty() && e.as_map().size() == 1) continue;  // a bare directive entry
    ValueMap m;
    // Merging into an empty map is what cleans the entry: nulls find nothing to remove and
    // directives are not copied. {"a": 1, "b": null} becomes {"a": 1}, and an entry marked
    // "delete" is dropped.
    UNICORV_ASSIGN_OR_RETURN(bool keep, MergeMap(m, e.as_map(), elem));
    if (keep) out.emplace_back(std::move(m));
  }
  return out;
}

base::Result<ValueList> MergeList(const ValueList& original, const ValueList& patch, const TypeInfo* elem,
                                  const std::string& merge_key) {
  // A replace entry counts wherever it stands in the patch, so the whole patch is searched before
  // any entry is merged.
  for (const Value& p : patch) {
    if (!p.is_map()) continue;
    UNICORV_ASSIGN_OR_RETURN(std::string directive, DirectiveOf(p.as_map()));
    if (directive == kReplaceDirective) {
      ValueList rest;
      for (const Value& q : patch) {
        // Compared by address, so that only this one entry is left out and not others equal to it.
        if (&q != &p) rest.push_back(q);
      }
      return CleanList(rest, elem);
    }
  }
  ValueList out = original;
  if (merge_key.empty()) {
    // Primitive entries: a set union in the original's order.
    ValueSet have = SetOf(original);
    for (const Value& p : patch) {
      // The set points into original and patch, not into out, so growing out cannot invalidate it.
      // Inserting while testing also adds a value repeated in the patch only once: [a,b] patched
      // with [b,c,c] gives [a,b,c].
      if (have.insert(&p).second) out.push_back(p);
    }
    return out;
  }
  // The entries by their merge key's value, in the list's order: those
  // deleted or merged away are marked and left out at the end, so the
  // entries keep their order and new ones follow.
  std::map<Value, std::vector<size_t>, ValueLess> by_key;
  for (size_t i = 0; i < out.size(); ++i) {
    // The index copies the key and stores positions because out is merged in place and may
    // reallocate as it grows; addresses into it would not last. Entries without the key are not
    // indexed and stay as they are.
    if (const Value* k = out[i].Find(merge_key)) by_key[*k].push_back(i);
  }
  std::vector<bool> gone(out.size(), false);
  for (const Value& p : patch) {
    if (!p.is_map()) {
      return BadPatch(fmt::format("list entry {} is not an object though the list merges by {}", Brief(p), merge_key));
    }
    const ValueMap& pm = p.as_map();
    UNICORV_ASSIGN_OR_RETURN(std::string directive, DirectiveOf(pm));
    // "replace" has already returned above, so only "delete" and "merge" are valid here.
    if (!directive.empty() && directive != kDeleteDirective && directive != kMergeDirective) {
      return BadPatch(fmt::format("Unknown patch type: {} in map: {}", directive, Brief(p)));
    }
    auto key = pm.find(merge_key);
    // Entries that delete need the key as well, since it alone names what goes away.
    if (key == pm.end()) {
      return BadPatch(fmt::format("map: {} does not contain declared merge key: {}", Brief(p), merge_key));
    }
    auto same = by_key.find(key->second);
    if (directive == kDeleteDirective) {
      if (same != by_key.end()) {
        // Deletion takes every entry of that key, and dropping the key from the index lets a later
        // patch entry start afresh. With [{"name": "a", "x": 1}], a delete of "a" followed by
        // {"name": "a", "y": 2} marks position 0 and appends [{"name": "a", "y": 2}] without the
        // old x.
        for (size_t i : same->second) gone[i] = true;
        by_key.erase(same);
      }
      continue;
    }
    if (same != by_key.end()) {
      // The first entry of that key merges.
      const size_t i = same->second.front();
      UNICORV_ASSIGN_OR_RETURN(bool keep, MergeMap(out[i].as_map(), pm, elem));
      if (!keep) {
        gone[i] = true;
        same->second.erase(same->second.begin());
        if (same->second.empty()) by_key.erase(same);
      }
    } else {
      ValueMap fresh;
      UNICORV_ASSIGN_OR_RETURN(bool keep, MergeMap(fresh, pm, elem));
      if (keep) {
        // Registered before the append, so out.size() is the position the entry is about to get. A
        // later patch entry with the same key then merges into it instead of adding a second one.
        by_key[key->second].push_back(out.size());
        out.emplace_back(std::move(fresh));
        // Must grow together with out, because both are read by the same position.
        gone.push_back(false);
      }
    }
  }
  if (std::find(gone.begin(), gone.end(), true) == gone.end()) return out;
  ValueList kept;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(out[i]));
  }
  return kept;
}

// The new value of a member: nullopt when the member goes away.
base::Result<std::optional<Value>> MergeMember(const Value* original, const Value& patch, const FieldMeta& meta) {
  if (patch.is_map()) {
    ValueMap m;
    // With the replace strategy, or when the old value is no map, the merge starts from an empty
    // map. The patch's map still passes through MergeMap, so its nulls and directives do not reach
    // the document.
    if (original != nullptr && original->is_map() && !meta.strategy.replace) m = original->as_map();
    UNICORV_ASSIGN_OR_RETURN(bool keep, MergeMap(m, patch.as_map(), meta.type));
    if (!keep) return std::optional<Value>();
    return std::optional<Value>(Value(std::move(m)));
  }
  if (patch.is_list()) {
    const TypeInfo* elem = ElemOf(meta.type);
    // Without an existing list there is nothing to match against, so even a merging list takes the
    // cleaned patch entries as its value.
    if (meta.strategy.merge && original != nullptr && original->is_list()) {
      UNICORV_ASSIGN_OR_RETURN(ValueList l, MergeList(original->as_list(), patch.as_list(), elem, meta.merge_key));
      return std::optional<Value>(Value(std::move(l)));
    }
    UNICORV_ASSIGN_OR_RETURN(ValueList l, CleanList(patch.as_list(), elem));
    return std::optional<Value>(Value(std::move(l)));
  }
  // Scalars replace the old value whatever its type. Null does not get here from MergeMap, which
  // removes such members itself.
  return std::optional<Value>(patch);
}

// The order key of a list entry: its merge key's value, or itself.
const Value* OrderKey(const Value& v, const std::string& merge_key) {
  if (merge_key.empty()) return &v;
  return v.is_map() ? v.Find(merge_key) : nullptr;
}

void ApplyOrder(ValueList& list, const ValueList& order, const std::string& merge_key) {
  // Each key's first place in the order; an entry whose key it lacks goes
  // after the ordered ones, in its own order.
  std::map<const Value*, size_t, ValueLess> place;
  for (size_t i = 0; i < order.size(); ++i) {
    // emplace keeps the first place when a key is repeated in the order.
    if (const Value* ok = OrderKey(order[i], merge_key)) place.emplace(ok, i);
  }
  std::vector<std::pair<size_t, size_t>> ranked;  // (place, index)
  ranked.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Value* k = OrderKey(list[i], merge_key);
    auto it = k == nullptr ? place.end() : place.find(k);
    // Entries without a known key get order.size(), one past the last real place. For the list
    // [a,x,b] and the order [b,a] the ranks are a 1, x 2, b 0, which gives [b,a,x].
    ranked.emplace_back(it == place.end() ? order.size() : it->second, i);
  }
  // Stability keeps entries of equal rank in their list order, both duplicates of a key and those
  // the order does not name.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ValueList sorted;
  sorted.reserve(list.size());
  // Moving empties the entries of list, so it must wait until all lookups, which read their keys,
  // are done.
  for (const auto& r : ranked) sorted.push_back(std::move(list[r.second]));
  list = std::move(sorted);
}

// Merges patch into original. False when the patch deletes the whole map.
base::Result<bool> MergeMap(ValueMap& original, const ValueMap& patch, const TypeInfo* schema) {
  // The steps below depend on their order: clearing comes first, then removals from primitive
  // lists, then the members, and the element order last, once the lists have their final entries.
  // An error may leave original half changed, so callers that need it intact pass a copy.
  UNICORV_ASSIGN_OR_RETURN(std::string directive, DirectiveOf(patch));
  if (directive == kDeleteDirective) return false;
  if (directive == kReplaceDirective) {
    original.clear();
  } else if (!directive.empty() && directive != kMergeDirective) {
    return BadPatch(fmt::format("Unknown patch type: {} in map: {}", directive, Brief(Value(patch))));
  }

  if (auto it = patch.find(kRetainKeysDirective); it != patch.end()) {
    if (!it->second.is_list()) return BadPatch("$retainKeys must be a list of member names");
    std::set<std::string, std::less<>> keep;
    for (const Value& k : it->second.as_list()) {
      if (!k.is_string()) return BadPatch("$retainKeys must be a list of member names");
      keep.insert(k.as_string());
    }
    // Null members are exempt, because a member being removed need not be retained. DiffMaps
    // relies on this: it lists only the surviving keys beside the nulls of removed ones.
    for (const auto& [k, v] : patch) {
      if (IsDirectiveKey(k) || v.is_null()) continue;
      if (!keep.contains(k)) return BadPatch(fmt::format("member {} of the patch is missing from $retainKeys", k));
    }
    // For original {"type": "A", "opts": {}} and a patch that retains only "type", "opts"
    // disappears although the patch never sets it to null.
    std::erase_if(original, [&](const auto& kv) { return !keep.contains(kv.first); });
  }

  // Runs before the members are merged, so a value both removed and added ends up present: [a,b]
  // with a removed becomes [b], and adding a gives [b,a].
  for (const auto& [k, v] : patch) {
    if (!k.starts_with(kDeleteFromPrimitiveListPrefix)) continue;
    if (!v.is_list()) return BadPatch(fmt::format("{} must be a list", k));
    auto target = original.find(std::string_view(k).substr(kDeleteFromPrimitiveListPrefix.size()));
    // Nothing to remove from is no error; the patch still applies to a document that lacks the
    // list.
    if (target == original.end() || !target->second.is_list()) continue;
    const ValueSet gone = SetOf(v.as_list());
    std::erase_if(target->second.as_list(), [&gone](const Value& e) { return gone.contains(&e); });
  }

  for (const auto& [k, v] : patch) {
    if (IsDirectiveKey(k)) continue;
    if (v.is_null()) {
      original.erase(k);
      continue;
    }
    FieldMeta meta = Lookup(schema, k);
    // The iterator stays valid across MergeMember, which only reads the old value and returns a
    // new one.
    auto existing = original.find(k);
    UNICORV_ASSIGN_OR_RETURN(std::optional<Value> merged,
                             MergeMember(existing == original.end() ? nullptr : &existing->second, v, meta));
    if (!merged) {
      if (existing != original.end()) original.erase(existing);
    } else if (existing != original.end()) {
      existing->second = std::move(*merged);
    } else {
      original.emplace(k, std::move(*merged));
    }
  }

  for (const auto& [k, v] : patch) {
    if (!k.starts_with(kSetElementOrderPrefix)) continue;
    if (!v.is_list()) return BadPatch(fmt::format("{} must be a list", k));
    std::string_view member = std::string_view(k).substr(kSetElementOrderPrefix.size());
    auto target = original.find(member);
    if (target == original.end() || !target->second.is_list()) continue;
    // The merge key comes from the plain member name, since the schema knows nothing of the
    // prefixed one.
    ApplyOrder(target->second.as_list(), v.as_list(), Lookup(schema, member).merge_key);
  }
  return true;
}

base::Result<ValueMap> ParseObject(std::string_view json, std::string_view what) {
  Value v;
  base::Status s = reflect::ParseJsonValue(json, &v);
  if (!s.ok()) return s.WithContext(fmt::format("decoding the {}", what));
  if (!v.is_map()) return BadPatch(fmt::format("the {} is not a JSON object", what));
  return std::move(v.as_map());
}

// ---- creating patches

base::Status DiffMaps(const ValueMap& original, const ValueMap& modified, const TypeInfo* schema,
                      ValueMap& patch);

// Writes up to three members into patch: the changed entries under the member's own name, the
// removed primitive values, and the element order. For primitives, [a,b] to [b,c] gives c as added
// and a as removed.
base::Status DiffLists(const ValueList& original, const ValueList& modified, const FieldMeta& meta,
                       const std::string& member, ValueMap& patch) {
  const std::string& key = meta.merge_key;
  const TypeInfo* elem = ElemOf(meta.type);
  ValueList out;
  ValueList removed;
  if (key.empty()) {
    const ValueSet in_original = SetOf(original), in_modified = SetOf(modified);
    ValueSet added;
    for (const Value& m : modified) {
      // The second set makes a new value that occurs twice in modified appear once in the patch.
      if (!in_original.contains(&m) && added.insert(&m).second) out.push_back(m);
    }
    for (const Value& o : original) {
      if (!in_modified.contains(&o)) removed.push_back(o);
    }
  } else {
    // Patching by key needs the key in every entry. The index below skips entries without it, and
    // the loops over modified and original then report them through this check.
    auto key_of = [&](const Value& v) -> base::Result<const Value*> {
      const Value* k = v.is_map() ? v.Find(key) : nullptr;
      if (k == nullptr) {
        return BadPatch(fmt::format("map: {} does not contain declared merge key: {}", Brief(v), key));
      }
      return k;
    };
    // Each key's first entry in a list.
    auto index = [&](const ValueList& list) {
      std::map<const Value*, const Value*, ValueLess> first;
      for (const Value& e : list) {
        if (const Value* ek = e.is_map() ? e.Find(key) : nullptr) first.emplace(ek, &e);
      }
      return first;
    };
    const auto in_original = index(original), in_modified = index(modified);
    for (const Value& m : modified) {
      UNICORV_ASSIGN_OR_RETURN(const Value* k, key_of(m));
      auto found = in_original.find(k);
      const Value* o = found == in_original.end() ? nullptr : found->second;
      if (o == nullptr) {
        out.push_back(m);
      } else if (!(*o == m)) {
        ValueMap sub;
        UNICORV_RETURN_IF_ERROR(DiffMaps(o->as_map(), m.as_map(), elem, sub));
        // DiffMaps leaves out the key because it is equal on both sides, but MergeList rejects an
        // entry without it. Image 1 to 2 in entry "a" gives {"image": 2} and only then {"image":
        // 2, "name": "a"}.
        sub[key] = *k;
        out.emplace_back(std::move(sub));
      }
    }
    for (const Value& o : original) {
      UNICORV_ASSIGN_OR_RETURN(const Value* k, key_of(o));
      if (!in_modified.contains(k)) {
        // Keyed entries are deleted by a directive inside the list; removed stays empty in this
        // branch.
        out.emplace_back(ValueMap{{key, *k}, {std::string(kDirectiveMarker), "delete"}});
      }
    }
  }

  // Applying keeps the original's order and appends new entries; when that
  // is not the modified order, the patch says which order to take.
  ValueList applied = original;
  const ValueSet gone = SetOf(removed);
  std::erase_if(applied, [&](const Value& e) { return gone.contains(&e); });
  if (!out.empty()) {
    // Uses the same merge that applies patches, so the predicted order cannot drift from the real
    // one. [a,b] to [c,a,b] adds c, predicts [a,b,c] and so needs an order directive.
    UNICORV_ASSIGN_OR_RETURN(applied, MergeList(applied, out, elem, key));
  }
  bool order_differs = applied.size() != modified.size();
  for (size_t i = 0; i < applied.size() && !order_differs; ++i) {
    const Value* a = OrderKey(applied[i], key);
    const Value* b = OrderKey(modified[i], key);
    // Only the order keys are compared, as changed contents of an entry are already covered by
    // out.
    order_differs = a == nullptr || b == nullptr || !(*a == *b);
  }

  if (!out.empty()) patch[member] = Value(std::move(out));
  if (!removed.empty()) patch[std::string(kDeleteFromPrimitiveListPrefix) + member] = Value(std::move(removed));
  if (order_differs) {
    ValueList order;
    // A keyed entry is named by its key alone, such as {"name": "a"}. Find cannot give null here,
    // because key_of has accepted every entry of modified above.
    for (const Value& m : modified) order.push_back(key.empty() ? m : Value(ValueMap{{key, *m.Find(key)}}));
    patch[std::string(kSetElementOrderPrefix) + member] = Value(std::move(order));
  }
  return base::OkStatus();
}

base::Status DiffMaps(const ValueMap& original, const ValueMap& modified, const TypeInfo* schema,
                      ValueMap& patch) {
  // Only members that differ are written. {"a": 1, "b": 2} to {"b": 3, "c": 4} gives {"b": 3, "c":
  // 4} from this loop and {"a": null} from the one below.
  for (const auto& [k, mv] : modified) {
    auto ov = original.find(k);
    if (ov == original.end()) {
      patch[k] = mv;
      continue;
    }
    if (ov->second == mv) continue;
    FieldMeta meta = Lookup(schema, k);
    if (ov->second.is_map() && mv.is_map()) {
      if (meta.strategy.replace) {
        ValueMap whole = mv.as_map();
        // Without the directive, applying to a map could merge and keep members that modified no
        // longer has.
        whole[std::string(kDirectiveMarker)] = "replace";
        patch[k] = Value(std::move(whole));
        continue;
      }
      ValueMap sub;
      UNICORV_RETURN_IF_ERROR(DiffMaps(ov->second.as_map(), mv.as_map(), meta.type, sub));
      // An empty difference gets no key list; adding one would turn "no change" into a patch.
      if (meta.strategy.retain_keys && !sub.empty()) {
        ValueList keys;
        for (const auto& [mk, unused] : mv.as_map()) keys.emplace_back(mk);
        sub[std::string(kRetainKeysDirective)] = Value(std::move(keys));
      }
      if (!sub.empty()) patch[k] = Value(std::move(sub));
    } else if (ov->second.is_list() && mv.is_list() && meta.strategy.merge) {
      // Takes the enclosing patch rather than a nested one, because its directives stand beside
      // the member, not inside it.
      UNICORV_RETURN_IF_ERROR(DiffLists(ov->second.as_list(), mv.as_list(), meta, k, patch));
    } else {
      // Covers scalars, lists that do not merge and members whose type changed; each is carried
      // whole.
      patch[k] = mv;
    }
  }
  for (const auto& [k, ov] : original) {
    if (modified.find(k) == modified.end()) patch[k] = Value();
  }
  return base::OkStatus();
}

// Maps conflict only in members both set: {"a": 1} and {"b": 2} do not, {"a": 1} and {"a": 2} do.
// Values of different shapes always conflict.
base::Result<bool> Conflicts(const Value& left, const Value& right) {
  if (left.is_map()) {
    if (!right.is_map()) return true;
    for (const auto& [k, lv] : left.as_map()) {
      const Value* rv = right.Find(k);
      if (rv == nullptr) continue;
      UNICORV_ASSIGN_OR_RETURN(bool c, Conflicts(lv, *rv));
      if (c) return true;
    }
    return false;
  }
  if (left.is_list()) {
    if (!right.is_list()) return true;
    const ValueList& l = left.as_list();
    const ValueList& r = right.as_list();
    // Lists are compared by position, so different lengths conflict at once, and entries that are
    // maps follow the rule for maps.
    if (l.size() != r.size()) return true;
    for (size_t i = 0; i < l.size(); ++i) {
      UNICORV_ASSIGN_OR_RETURN(bool c, Conflicts(l[i], r[i]));
      if (c) return true;
    }
    return false;
  }
  return !(left == right);
}

}  // namespace

base::Result<ValueMap> StrategicMergeMapPatch(const ValueMap& original, const ValueMap& patch,
                                              const TypeInfo* schema) {
  // Works on a copy, so the caller's document is unchanged even when the merge fails midway.
  ValueMap out = original;
  UNICORV_ASSIGN_OR_RETURN(bool keep, MergeMap(out, patch, schema));
  // MergeMap reports a deletion before touching the map, so out still holds the full document
  // here. A patch that deletes the top level therefore gives an empty object.
  if (!keep) out.clear();
  return out;
}

base::Result<std::string> StrategicMergePatch(std::string_view original, std::string_view patch,
                                              const TypeInfo* schema) {
  UNICORV_ASSIGN_OR_RETURN(ValueMap doc, ParseObject(original, "document"));
  UNICORV_ASSIGN_OR_RETURN(ValueMap p, ParseObject(patch, "patch"));
  UNICORV_ASSIGN_OR_RETURN(ValueMap out, StrategicMergeMapPatch(doc, p, schema));
  return reflect::ValueToJson(Value(std::move(out)));
}

// Tests presence only, so setting the key to null, which removes it, fails too. The returned
// function owns its copy of the key.
PreconditionFunc RequireKeyUnchanged(std::string key) {
  return [key = std::move(key)](const ValueMap& patch) { return patch.find(key) == patch.end(); };
}

PreconditionFunc RequireMetadataKeyUnchanged(std::string key) {
  return [key = std::move(key)](const ValueMap& patch) {
    auto meta = patch.find("metadata");
    if (meta == patch.end()) return true;
    // A metadata that is not a map, null included, would replace or remove the whole member and
    // the key with it, so it fails.
    if (!meta->second.is_map()) return false;
    return meta->second.as_map().find(key) == meta->second.as_map().end();
  };
}

base::Result<ValueMap> CreateTwoWayMergeMapPatch(const ValueMap& original, const ValueMap& modified,
                                                 const TypeInfo* schema,
                                                 const std::vector<PreconditionFunc>& preconditions) {
  ValueMap patch;
  UNICORV_RETURN_IF_ERROR(DiffMaps(original, modified, schema, patch));
  // The tests see the finished patch, not the documents, and the first one to fail ends the call
  // without returning a patch.
  for (const PreconditionFunc& ok : preconditions) {
    if (!ok(patch)) return base::FailedPrecondition("precondition failed for: " + Brief(Value(patch)));
  }
  return patch;
}

base::Result<std::string> CreateTwoWayMergePatch(std::string_view original, std::string_view modified,
                                                 const TypeInfo* schema,
                                                 const std::vector<PreconditionFunc>& preconditions) {
  UNICORV_ASSIGN_OR_RETURN(ValueMap o, ParseObject(original, "original document"));
  UNICORV_ASSIGN_OR_RETURN(ValueMap m, ParseObject(modified, "modified document"));
  UNICORV_ASSIGN_OR_RETURN(ValueMap patch, CreateTwoWayMergeMapPatch(o, m, schema, preconditions));
  return reflect::ValueToJson(Value(std::move(patch)));
}

base::Result<bool> HasConflicts(const Value& left, const Value& right) { return Conflicts(left, right); }

}  // namespace unicorv::machinery::util::strategicpatch
