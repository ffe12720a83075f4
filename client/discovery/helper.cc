/*
 * Turns discovered resource lists into a flat set of group, version and name, or into filtered
 * copies, with SupportsAllVerbs as one predicate that FilteredBy can apply.
 */
#include "client/discovery/helper.h"

#include <algorithm>

namespace unicorv::client::discovery {

bool SupportsAllVerbs::Match(const std::string&, const metav1::APIResource& r) const {
  // Lets have bind to a vector when Verbs is unset, without copying either one. Such a resource
  // matches only if no verbs are required.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& have = r.Verbs ? r.Verbs->Items : kNone;
  return std::all_of(Verbs.begin(), Verbs.end(),
                     [&](const std::string& v) { return std::find(have.begin(), have.end(), v) != have.end(); });
}

base::Result<GVRSet> GroupVersionResources(const std::vector<metav1::APIResourceList>& lists) {
  GVRSet out;
  for (const auto& l : lists) {
    UNICORV_ASSIGN_OR_RETURN(auto gv, machinery::runtime::schema::ParseGroupVersion(l.GroupVersion));
    // Names go in unchanged, so "pods/status" is an entry beside "pods"; repeated triples collapse
    // in the set.
    for (const auto& r : l.APIResources) out.insert(GroupVersionResource{gv.Group, gv.Version, r.Name});
  }
  return out;
}

std::vector<metav1::APIResourceList> FilteredBy(const ResourcePredicate& pred,
                                                const std::vector<metav1::APIResourceList>& lists) {
  std::vector<metav1::APIResourceList> out;
  for (const auto& l : lists) {
    metav1::APIResourceList copy;
    copy.TypeMeta = l.TypeMeta;
    copy.GroupVersion = l.GroupVersion;
    for (const auto& r : l.APIResources) {
      if (pred.Match(l.GroupVersion, r)) copy.APIResources.push_back(r);
    }
    // A list that was already empty is dropped too, even by a predicate that matches everything.
    if (!copy.APIResources.empty()) out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace unicorv::client::discovery
