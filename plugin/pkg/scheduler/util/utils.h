// Host ports taken by a set of pods.
#pragma once

#include <map>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::plugin::pkg::scheduler::util {

// Every non-zero host port of the pods' regular containers (init
// containers are not looked at), mapped to true.
std::map<int, bool> GetUsedPorts(const std::vector<const ::unicorv::pkg::api::v1::Pod*>& pods);

}  // namespace unicorv::plugin::pkg::scheduler::util
