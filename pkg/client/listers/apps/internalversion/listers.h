// The internal apps listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/apps/types.h"
#include "pkg/client/listers/apps/internalversion/expansion.h"

namespace unicorv::pkg::client::listers::apps::internalversion {

namespace api = ::unicorv::pkg::apis::apps;
namespace listers = ::unicorv::client::listers;

using ControllerRevisionNamespaceLister = listers::NamespaceLister<api::ControllerRevision>;
// Covers controller revisions only; the stateful set lister of this group is an alias in
// expansion.h, because it carries extra lookups. The inherited constructors are the sole way to
// build this one.
class ControllerRevisionLister : public listers::NamespacedLister<api::ControllerRevision> {
 public:
  using NamespacedLister::NamespacedLister;
  // Takes the namespace by value and moves it on, so a temporary string is not copied.
  ControllerRevisionNamespaceLister ControllerRevisions(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::apps::internalversion
