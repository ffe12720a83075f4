// Post-processing of discovery results: the set of group-version-resources
// they name and filtering resources by a predicate.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::client::discovery {

namespace metav1 = machinery::apis::meta::v1;
using machinery::runtime::schema::GroupVersionResource;

class ResourcePredicate {
 public:
  virtual ~ResourcePredicate() = default;
  virtual bool Match(const std::string& group_version, const metav1::APIResource& r) const = 0;
};

class ResourcePredicateFunc final : public ResourcePredicate {
 public:
  using Fn = std::function<bool(const std::string&, const metav1::APIResource&)>;
  explicit ResourcePredicateFunc(Fn fn) : fn_(std::move(fn)) {}
  bool Match(const std::string& group_version, const metav1::APIResource& r) const override {
    return fn_(group_version, r);
  }

 private:
  Fn fn_;
};

// A resource that offers every one of Verbs (none: every resource).
struct SupportsAllVerbs final : ResourcePredicate {
  std::vector<std::string> Verbs;
  explicit SupportsAllVerbs(std::vector<std::string> verbs) : Verbs(std::move(verbs)) {}
  bool Match(const std::string& group_version, const metav1::APIResource& r) const override;
};

struct GVRLess {
  bool operator()(const GroupVersionResource& a, const GroupVersionResource& b) const {
    return std::tie(a.Group, a.Version, a.Resource) < std::tie(b.Group, b.Version, b.Resource);
  }
};
using GVRSet = std::set<GroupVersionResource, GVRLess>;

// Every resource of the lists with its parsed group version; the first
// groupVersion that does not parse fails the whole call.
base::Result<GVRSet> GroupVersionResources(const std::vector<metav1::APIResourceList>& lists);

// Copies of the lists holding only the matching resources; lists left
// without any are dropped. The input is not changed.
std::vector<metav1::APIResourceList> FilteredBy(const ResourcePredicate& pred,
                                                const std::vector<metav1::APIResourceList>& lists);

}  // namespace unicorv::client::discovery
