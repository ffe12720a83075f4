// The cronjobs storage and its status path.
#pragma once

#include "pkg/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::batch::cronjob::storage {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter);

}  // namespace unicorv::pkg::registry::batch::cronjob::storage
