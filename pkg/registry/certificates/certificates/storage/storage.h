// The certificate signing request storages. The status and approval paths
// take replacements only: they cannot read, so they offer no patch.
#pragma once

#include <memory>

#include "pkg/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::certificates::certificates::storage {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace rest = ::unicorv::server::registry::rest;

using UpdateOnlyREST = groupkind::corestore::UpdateREST;

struct CSRStorage {
  std::shared_ptr<groupkind::REST> CSR;
  std::shared_ptr<UpdateOnlyREST> Status;
  std::shared_ptr<UpdateOnlyREST> Approval;
};

base::Result<CSRStorage> NewREST(groupkind::Getter getter);

}  // namespace unicorv::pkg::registry::certificates::certificates::storage
