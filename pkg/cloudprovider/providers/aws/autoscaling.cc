// Auto Scaling groups: a group is resized by pinning its minimum and
// maximum to the size (the desired capacity follows them).
#include <fmt/format.h>

#include "base/log.h"
#include "pkg/cloudprovider/providers/aws/api.h"

namespace unicorv::pkg::cloudprovider::aws {

// Both bounds travel in one request: raising the minimum of a group pinned at 3 to 5 by itself
// would put it above its maximum.
base::Status Cloud::ResizeInstanceGroup(const std::string& group, int size) {
  auto r = api_->Autoscaling("UpdateAutoScalingGroup", {{"AutoScalingGroupName", group},
                                                        {"MinSize", std::to_string(size)},
                                                        {"MaxSize", std::to_string(size)}});
  if (!r.ok()) {
    return base::Status(r.status().code(), fmt::format("error resizing AWS autoscaling group: {}", r.status().message()));
  }
  return base::OkStatus();
}

base::Result<std::optional<InstanceGroupInfo>> Cloud::DescribeInstanceGroup(const std::string& group) {
  auto doc = api_->Autoscaling("DescribeAutoScalingGroups", {{"AutoScalingGroupNames.member.1", group}});
  if (!doc.ok()) {
    return base::Status(doc.status().code(),
                        fmt::format("error listing AWS autoscaling group ({}): {}", group, doc.status().message()));
  }
  const XmlElement* result = doc->Child("DescribeAutoScalingGroupsResult");
  const XmlElement* list = result ? result->Child("AutoScalingGroups") : nullptr;
  auto all = list ? list->All("member") : std::vector<const XmlElement*>{};
  // An unknown group is an empty optional with an OK status, so callers can tell "no such group"
  // from a failed call. A missing result element is treated the same way.
  if (all.empty()) return std::optional<InstanceGroupInfo>();
  // Several matches only cause a warning; the first one is used.
  if (all.size() > 1) base::LogWarning("AWS returned multiple autoscaling groups with name {}", group);
  InstanceGroupInfo info{all[0]->Text("AutoScalingGroupName"), {}};
  // A group without an Instances element still counts as found, with an empty list of IDs.
  if (const auto* in = all[0]->Child("Instances")) {
    for (const auto* m : in->All("member")) info.InstanceIds.push_back(m->Text("InstanceId"));
  }
  return std::optional<InstanceGroupInfo>(std::move(info));
}

}  // namespace unicorv::pkg::cloudprovider::aws
