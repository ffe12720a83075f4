// The API groups of the cluster API server, installed into the process's
// scheme and registration manager; safe to call any number of times.
#pragma once

#include "base/status.h"

namespace unicorv::cmd::corv_apiserver::app {

void InstallAllGroups();

// After installing every group: an error naming the versions that
// CORV_API_VERSIONS asks for and no installed group serves (a process so
// configured must not start), else OK.
base::Status CheckRequestedVersionsInstalled();

}  // namespace unicorv::cmd::corv_apiserver::app
