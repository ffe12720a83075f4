// How the node agent's log lines and messages name a pod:
// name "_" namespace "(" UID ")".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::util::format {

namespace v1 = ::unicorv::pkg::api::v1;

std::string PodDesc(const std::string& name, const std::string& ns, const std::string& uid);
std::string Pod(const v1::Pod& pod);
// Pod, then ":DeletionTimestamp=" and the time in UTC when it has one.
std::string PodWithDeletionTimestamp(const v1::Pod& pod);
std::string Pods(const std::vector<std::shared_ptr<v1::Pod>>& pods);
std::string PodsWithDeletionTimestamps(const std::vector<std::shared_ptr<v1::Pod>>& pods);

}  // namespace unicorv::pkg::corvlet::util::format
