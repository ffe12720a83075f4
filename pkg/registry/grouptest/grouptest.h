// Fixtures for the group registry tests: every API group installed, and REST
// options over a real embedded store whose codec writes the given external
// versions.
#pragma once

#include <memory>
#include <vector>

#include "machinery/runtime/schema/group_version.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/generic/options.h"

namespace unicorv::pkg::registry::grouptest {

namespace generic = ::unicorv::server::registry::generic;
namespace schema = ::unicorv::machinery::runtime::schema;

// Installs every group into the process-wide scheme (once).
void InstallGroups();

// Options of `hoard` whose stored form is JSON of the first of `versions`
// that knows a kind.
std::shared_ptr<const generic::RESTOptionsGetter> Options(const registrytest::Hoard& hoard,
                                                          std::vector<schema::GroupVersion> versions);

// A pod template that passes validation with the given labels: one
// container, restart Always.
pkg::api::PodTemplateSpec ValidTemplate(std::map<std::string, std::string> labels);

}  // namespace unicorv::pkg::registry::grouptest
