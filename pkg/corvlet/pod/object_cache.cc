/*
 * Builds the lifetime lookup for the caching manager; it asks for the node on each call, so a
 * changed annotation counts from the next freshness check.
 */
#include "pkg/corvlet/pod/object_cache.h"

#include "base/strings/text.h"

namespace unicorv::pkg::corvlet::pod {

GetObjectTTLFunc GetObjectTTLFromNodeFunc(std::function<std::shared_ptr<const v1::Node>()> get_node) {
  return [get_node = std::move(get_node)]() -> std::optional<std::chrono::seconds> {
    std::shared_ptr<const v1::Node> node = get_node ? get_node() : nullptr;
    if (!node) return std::nullopt;
    auto it = node->ObjectMeta.Annotations.find(kObjectTTLAnnotationKey);
    if (it == node->ObjectMeta.Annotations.end()) return std::nullopt;
    // A decimal integer with an optional sign ("+5" counts as 5).
    auto secs = base::strings::ParseDecimalInt(it->second);
    // "5s" gives none, hence the default 60 s; "0" and "-1" pass as lifetimes.
    if (!secs) return std::nullopt;
    return std::chrono::seconds(*secs);
  };
}

}  // namespace unicorv::pkg::corvlet::pod
