/*
 * Describes controller revisions to the generic storage layer, which builds the store from that
 * description. The table printer must be set before NewREST is called, since the kind is handed
 * over there.
 */
#include "pkg/registry/apps/controllerrevision/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/apps/controllerrevision/strategy.h"

namespace unicorv::pkg::registry::apps::controllerrevision::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  auto kind = groupkind::KindOf<api::ControllerRevision, api::ControllerRevisionList>(
      api::kGroupName, "controllerrevisions", Strategy(), GetAttrs());
  kind.table = ::unicorv::pkg::printers::storage::Default();
  return groupkind::NewREST<api::ControllerRevision, api::ControllerRevisionList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::apps::controllerrevision::storage
