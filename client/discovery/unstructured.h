// An object typer for untyped objects, built from discovery results: it
// recognises exactly the kinds the server said it serves.
//
// Thread safety: immutable after construction.
#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/interfaces.h"

namespace unicorv::client::discovery {

namespace metav1 = machinery::apis::meta::v1;

struct APIGroupResources {
  metav1::APIGroup Group;
  // Version -> the resources served in it.
  std::map<std::string, std::vector<metav1::APIResource>> VersionedResources;
};

class UnstructuredObjectTyper final : public machinery::runtime::ObjectTyper {
 public:
  explicit UnstructuredObjectTyper(const std::vector<APIGroupResources>& groups);

  // Only untyped objects and lists have a kind here: their own.
  base::Result<machinery::runtime::GroupVersionKind> ObjectKind(const machinery::runtime::Object& obj) const;
  base::Result<machinery::runtime::ObjectKindsResult> ObjectKinds(const machinery::runtime::Object& obj) const override;
  bool Recognizes(const machinery::runtime::GroupVersionKind& gvk) const override;
  struct Unversioned {
    bool unversioned = false;
    bool recognized = false;
  };
  Unversioned IsUnversioned(const machinery::runtime::Object& obj) const;

 private:
  std::unordered_set<machinery::runtime::GroupVersionKind> registered_;
};

}  // namespace unicorv::client::discovery
