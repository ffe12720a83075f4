// The API groups of the cluster API server, installed into the process's
// scheme and registration manager; safe to call any number of times.
#pragma once

namespace unicorv::cmd::corv_apiserver::app {

void InstallAllGroups();

}  // namespace unicorv::cmd::corv_apiserver::app
