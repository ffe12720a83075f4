// The cluster identity's config map followed by an informer: its list and
// watch are given, so that tests can script them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/tools/cache/listwatch.h"
#include "pkg/cloudprovider/providers/gce/gce.h"

namespace unicorv::pkg::cloudprovider::gce {

using IDData = std::map<std::string, std::string>;

// `lw` lists and watches the config maps of the identity's namespace (only
// the identity's own name is asked for). Until the first listing has
// arrived, Get asks `get`; Create is `create`.
std::unique_ptr<ClusterIDStore> NewWatchedClusterIDStore(
    std::shared_ptr<client::tools::cache::ListerWatcher> lw,
    std::function<base::Result<std::optional<IDData>>()> get, std::function<base::Status(const IDData&)> create);

}  // namespace unicorv::pkg::cloudprovider::gce
