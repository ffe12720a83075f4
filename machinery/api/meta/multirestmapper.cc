/*
 * Combines several REST mappers into one and picks a winner when a lookup has more than one
 * answer. MultiRESTMapper asks its members in order, merges what they return and reports an
 * ambiguity if more than one candidate is left. PriorityRESTMapper fetches the full candidate list
 * from its Delegate and narrows it with ordered wildcard patterns before it gives up as ambiguous.
 * A "no match" error from a member means only that the next one should be tried; how other errors
 * are treated differs between the methods.
 */
#include "machinery/api/meta/multirestmapper.h"

#include <algorithm>

namespace unicorv::machinery::api::meta {
namespace {

using GVR = schema::GroupVersionResource;
using GVK = schema::GroupVersionKind;

// Adds a tab after each newline, so "a\nb" becomes "a\n\tb" and a member's multi-line text sits
// one level deeper in MultiRESTMapper::String.
std::string IndentLines(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out.push_back('\t');
  }
  return out;
}

// "*" is a wildcard only on the pattern side. An empty pattern field is no wildcard: it matches
// only an empty value.
bool FieldMatches(const std::string& pattern, const std::string& value) {
  return pattern == "*" || pattern == value;
}
bool Matches(const GVR& p, const GVR& c) {
  return FieldMatches(p.Group, c.Group) && FieldMatches(p.Version, c.Version) && FieldMatches(p.Resource, c.Resource);
}
bool Matches(const GVK& p, const GVK& c) {
  return FieldMatches(p.Group, c.Group) && FieldMatches(p.Version, c.Version) && FieldMatches(p.Kind, c.Kind);
}

// Narrows `candidates` pattern by pattern; the index of the one left, or -1.
template <typename T, typename P, typename Key>
int Narrow(const std::vector<T>& candidates, const std::vector<P>& patterns, Key key) {
  // Works on indexes into candidates, so the caller can pick, or move out, the original element.
  std::vector<int> remaining(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) remaining[i] = static_cast<int>(i);
  for (const P& p : patterns) {
    std::vector<int> matched;
    for (int i : remaining) {
      if (Matches(p, key(candidates[i]))) matched.push_back(i);
    }
    // A pattern that matches nothing is skipped instead of emptying the set. With candidates v1
    // and v1beta1 and patterns for v2 then v1, v2 is ignored and v1 decides.
    if (matched.empty()) continue;
    // A single match ends the search, so earlier patterns outrank later ones.
    if (matched.size() == 1) return matched[0];
    remaining = std::move(matched);
  }
  // One candidate that no pattern matched still wins. No candidates at all, or several that the
  // patterns cannot tell apart, give -1.
  return remaining.size() == 1 ? remaining[0] : -1;
}

// Keeps the order of first appearance, so earlier members' answers come first. Each value is
// searched for linearly in the output, which also drops repeats within the input itself.
template <typename T>
void AppendUnique(std::vector<T>* out, const std::vector<T>& in) {
  for (const T& v : in) {
    if (std::find(out->begin(), out->end(), v) == out->end()) out->push_back(v);
  }
}

}  // namespace

MapResult<std::vector<GVR>> MultiRESTMapper::ResourcesFor(const GVR& input) const {
  std::vector<GVR> out;
  for (const auto& m : members_) {
    auto r = m->ResourcesFor(input);
    if (!r.ok()) {
      // A member that does not know the resource is passed over, but any other error ends the
      // lookup at once and discards what earlier members found.
      if (IsNoMatchError(r.error)) continue;
      return {{}, r.error};
    }
    AppendUnique(&out, r.value);
  }
  if (out.empty()) return {{}, MakeError(std::make_shared<NoResourceMatchError>(input))};
  return {std::move(out), {}};
}

MapResult<std::vector<GVK>> MultiRESTMapper::KindsFor(const GVR& input) const {
  std::vector<GVK> out;
  for (const auto& m : members_) {
    auto r = m->KindsFor(input);
    if (!r.ok()) {
      if (IsNoMatchError(r.error)) continue;
      return {{}, r.error};
    }
    AppendUnique(&out, r.value);
  }
  if (out.empty()) return {{}, MakeError(std::make_shared<NoResourceMatchError>(input))};
  return {std::move(out), {}};
}

MapResult<GVR> MultiRESTMapper::ResourceFor(const GVR& input) const {
  auto all = ResourcesFor(input);
  if (!all.ok()) return {{}, all.error};
  if (all.value.size() == 1) return {all.value[0], {}};
  // ResourcesFor never succeeds with an empty list, so at this point there are at least two
  // distinct candidates. They travel in the error so that the caller can see the choices.
  auto e = std::make_shared<AmbiguousResourceError>();
  e->PartialResource = input;
  e->MatchingResources = std::move(all.value);
  return {{}, MakeError(std::move(e))};
}

MapResult<GVK> MultiRESTMapper::KindFor(const GVR& input) const {
  auto all = KindsFor(input);
  if (!all.ok()) return {{}, all.error};
  if (all.value.size() == 1) return {all.value[0], {}};
  auto e = std::make_shared<AmbiguousResourceError>();
  e->PartialResource = input;
  e->MatchingKinds = std::move(all.value);
  return {{}, MakeError(std::move(e))};
}

MapResult<std::string> MultiRESTMapper::ResourceSingularizer(const std::string& resource) const {
  // The first member to succeed wins. If all fail, the last member's error is returned; with no
  // members, the result is this initial empty string without an error.
  MapResult<std::string> last{"", {}};
  for (const auto& m : members_) {
    last = m->ResourceSingularizer(resource);
    if (last.ok()) return last;
  }
  return last;
}

MapResult<RESTMapping> MultiRESTMapper::RESTMappingFor(const schema::GroupKind& gk,
                                                      const std::vector<std::string>& versions) const {
  std::vector<RESTMapping> mappings;
  std::vector<Error> errs;
  for (const auto& m : members_) {
    auto r = m->RESTMappingFor(gk, versions);
    if (!r.ok()) {
      // Real errors are collected rather than returned at once, because another member may still
      // supply the mapping.
      if (!IsNoMatchError(r.error)) errs.push_back(r.error);
      continue;
    }
    mappings.push_back(std::move(r.value));
  }
  // Exactly one mapping is a success even if other members failed; their errors are dropped.
  // Mappings are not deduplicated, so two members that return the same kind count as two and lead
  // to the ambiguity error.
  if (mappings.size() == 1) return {std::move(mappings[0]), {}};
  if (mappings.empty()) {
    // Collected errors take precedence over "no match": a member that failed might have known the
    // kind.
    if (!errs.empty()) return {{}, util::errors::NewAggregate(errs)};
    return {{}, MakeError(std::make_shared<NoKindMatchError>(GVK{gk.Group, "", gk.Kind}))};
  }
  auto e = std::make_shared<AmbiguousKindError>();
  e->PartialKind = GVK{gk.Group, "", gk.Kind};
  for (const auto& m : mappings) e->MatchingKinds.push_back(m.GroupVersionKind);
  return {{}, MakeError(std::move(e))};
}

MapResult<std::vector<RESTMapping>> MultiRESTMapper::RESTMappings(const schema::GroupKind& gk,
                                                                  const std::vector<std::string>& versions) const {
  std::vector<RESTMapping> mappings;
  std::vector<Error> errs;
  for (const auto& m : members_) {
    auto r = m->RESTMappings(gk, versions);
    if (!r.ok()) {
      if (!IsNoMatchError(r.error)) errs.push_back(r.error);
      continue;
    }
    for (auto& x : r.value) mappings.push_back(std::move(x));
  }
  // Stricter than RESTMappingFor: one real error from any member fails the whole call, even when
  // others returned mappings, so a caller does not take a partial list for a full one.
  if (!errs.empty()) return {{}, util::errors::NewAggregate(errs)};
  if (mappings.empty()) return {{}, MakeError(std::make_shared<NoKindMatchError>(GVK{gk.Group, "", gk.Kind}))};
  return {std::move(mappings), {}};
}

std::string MultiRESTMapper::String() const {
  std::string joined;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i) joined += "\n\t";
    joined += IndentLines(members_[i]->String());
  }
  return "MultiRESTMapper{\n\t" + joined + "\n}";
}

MapResult<GVR> PriorityRESTMapper::ResourceFor(const GVR& input) const {
  auto all = Delegate->ResourcesFor(input);
  if (!all.ok()) return {{}, all.error};
  // A single candidate is taken without consulting the priorities. An empty list that comes
  // without an error gives -1 and ends as an ambiguity error with no candidates.
  int i = all.value.size() == 1 ? 0 : Narrow(all.value, ResourcePriority, [](const GVR& r) { return r; });
  if (i >= 0 && all.value.size() > 0) return {all.value[i], {}};
  auto e = std::make_shared<AmbiguousResourceError>();
  e->PartialResource = input;
  e->MatchingResources = std::move(all.value);
  return {{}, MakeError(std::move(e))};
}

MapResult<GVK> PriorityRESTMapper::KindFor(const GVR& input) const {
  auto all = Delegate->KindsFor(input);
  if (!all.ok()) return {{}, all.error};
  int i = all.value.size() == 1 ? 0 : Narrow(all.value, KindPriority, [](const GVK& k) { return k; });
  if (i >= 0 && all.value.size() > 0) return {all.value[i], {}};
  // A kind lookup starts from a resource, so its ambiguity is reported as an
  // AmbiguousResourceError with MatchingKinds filled in.
  auto e = std::make_shared<AmbiguousResourceError>();
  e->PartialResource = input;
  e->MatchingKinds = std::move(all.value);
  return {{}, MakeError(std::move(e))};
}

MapResult<RESTMapping> PriorityRESTMapper::RESTMappingFor(const schema::GroupKind& gk,
                                                         const std::vector<std::string>& versions) const {
  // The requested versions are not passed to the delegate: it is asked for all versions, and the
  // request only steers the choice below. A requested version that does not exist therefore does
  // not fail the lookup by itself.
  auto all = Delegate->RESTMappings(gk, {});
  if (!all.ok()) return {{}, all.error};
  std::vector<GVK> patterns;
  // Requested versions become patterns ahead of KindPriority, in the caller's order, so they win
  // over the configured priorities. For versions {v2, v1} and candidates v1 and v1beta1, v2
  // matches nothing and v1 is chosen.
  for (const std::string& v : versions) patterns.push_back(GVK{gk.Group, v, "*"});
  patterns.insert(patterns.end(), KindPriority.begin(), KindPriority.end());
  int i = Narrow(all.value, patterns, [](const RESTMapping& m) { return m.GroupVersionKind; });
  if (i >= 0 && !all.value.empty()) return {std::move(all.value[i]), {}};
  auto e = std::make_shared<AmbiguousKindError>();
  e->PartialKind = GVK{gk.Group, "", gk.Kind};
  for (const auto& m : all.value) e->MatchingKinds.push_back(m.GroupVersionKind);
  return {{}, MakeError(std::move(e))};
}

MapResult<std::vector<RESTMapping>> PriorityRESTMapper::RESTMappings(const schema::GroupKind& gk,
                                                                     const std::vector<std::string>& versions) const {
  // The plural lookups are passed through unfiltered, and here versions does reach the delegate;
  // priorities matter only where a single answer is needed.
  return Delegate->RESTMappings(gk, versions);
}
MapResult<std::vector<GVR>> PriorityRESTMapper::ResourcesFor(const GVR& input) const {
  return Delegate->ResourcesFor(input);
}
MapResult<std::vector<GVK>> PriorityRESTMapper::KindsFor(const GVR& input) const { return Delegate->KindsFor(input); }
MapResult<std::string> PriorityRESTMapper::ResourceSingularizer(const std::string& resource) const {
  return Delegate->ResourceSingularizer(resource);
}

std::string PriorityRESTMapper::String() const {
  std::string rs = "[", ks = "[";
  for (size_t i = 0; i < ResourcePriority.size(); ++i) rs += (i ? " " : "") + RecordForm(ResourcePriority[i]);
  for (size_t i = 0; i < KindPriority.size(); ++i) ks += (i ? " " : "") + KindPriority[i].String();
  return "PriorityRESTMapper{\n\t" + rs + "]\n\t" + ks + "]\n\t" + Delegate->String() + "\n}";
}

}  // namespace unicorv::machinery::api::meta
