// The config maps the agent's pods name, cached (pod/object_cache.h).
#pragma once

#include <memory>

#include "client/corvane/clientset.h"
#include "pkg/corvlet/pod/object_cache.h"

namespace unicorv::pkg::corvlet::configmap {

using Manager = pod::CachingObjectManager<::unicorv::pkg::api::v1::ConfigMap>;

std::shared_ptr<Manager> NewCachingConfigMapManager(std::shared_ptr<client::corvane::Clientset> client,
                                                 pod::GetObjectTTLFunc ttl);

}  // namespace unicorv::pkg::corvlet::configmap
