/*
 * Decides whether an object passes a label selector, a field selector and an initialization check,
 * either fetching the attributes through GetAttrs or taking them from the caller. The same field
 * selector also yields the exact values usable for a single-name lookup or for watch indexes.
 */
#include "server/storage/selection_predicate.h"

#include "base/log.h"

namespace unicorv::server::storage {

std::vector<MatchValue> NoTriggerPublisher(runtime::Object&) { return {}; }

bool SelectionPredicate::Empty() const { return Label.Empty() && Field.Empty() && IncludeUninitialized; }

base::Result<bool> SelectionPredicate::Matches(runtime::Object& obj) const {
  // Has to precede the GetAttrs test: EverythingPredicate sets no GetAttrs and would otherwise end
  // in the error below.
  if (Empty()) return true;
  if (!GetAttrs) return base::Internal("selection predicate has no attribute function");
  auto attrs = GetAttrs(obj);
  if (!attrs.ok()) return attrs.status();
  if (!IncludeUninitialized && attrs->Uninitialized) return false;
  bool matched = Label.Matches(attrs->Labels);
  if (matched && !Field.Empty()) matched = Field.Matches(attrs->Fields);
  return matched;
}

bool SelectionPredicate::MatchesObjectAttributes(const labels::Set& l, const fields::Set& f,
                                                 bool uninitialized) const {
  // Tested before the selectors, so empty selectors alone do not let an uninitialized object
  // through.
  if (!IncludeUninitialized && uninitialized) return false;
  if (Label.Empty() && Field.Empty()) return true;
  bool matched = Label.Matches(l);
  if (matched && !Field.Empty()) matched = Field.Matches(f);
  return matched;
}

std::pair<std::string, bool> SelectionPredicate::MatchesSingle() const {
  if (auto name = Field.RequiresExactMatch("metadata.name")) return {*name, true};
  return {"", false};
}

std::vector<MatchValue> SelectionPredicate::MatcherIndex() const {
  std::vector<MatchValue> out;
  for (const auto& f : IndexFields) {
    // With IndexFields {"a", "b"} and a selector pinning only b to "x", the result is {("b",
    // "x")}.
    if (auto v = Field.RequiresExactMatch(f)) out.push_back({f, *v});
  }
  return out;
}

const SelectionPredicate& EverythingPredicate() {
  // Built once on first use and never deleted, so the returned reference stays valid even during
  // static destruction.
  static const SelectionPredicate* p = [] {
    auto* e = new SelectionPredicate;
    e->Label = labels::Selector::Everything();
    e->Field = fields::Selector::Everything();
    e->IncludeUninitialized = true;
    return e;
  }();
  return *p;
}

FilterFunc SimpleFilter(SelectionPredicate p) {
  // The closure owns its predicate, so the filter may outlive the caller's.
  return [p = std::move(p)](runtime::Object& obj) {
    auto m = p.Matches(obj);
    if (!m.ok()) {
      base::LogError("invalid object for matching. Obj: {}. Err: {}", obj.TypeName(), m.status().message());
      return false;
    }
    return *m;
  };
}

}  // namespace unicorv::server::storage
