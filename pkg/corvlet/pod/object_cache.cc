#include "pkg/corvlet/pod/object_cache.h"

namespace unicorv::pkg::corvlet::pod {

GetObjectTTLFunc GetObjectTTLFromNodeFunc(std::function<std::shared_ptr<const v1::Node>()> get_node) {
  return [get_node = std::move(get_node)]() -> std::optional<std::chrono::seconds> {
    std::shared_ptr<const v1::Node> node = get_node ? get_node() : nullptr;
    if (!node) return std::nullopt;
    auto it = node->ObjectMeta.Annotations.find(kObjectTTLAnnotationKey);
    if (it == node->ObjectMeta.Annotations.end()) return std::nullopt;
    int64_t secs = 0;
    std::string_view v = it->second;
    // A decimal integer with an optional sign ("+5" counts as 5).
    if (v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  };
}

}  // namespace unicorv::pkg::corvlet::pod
