// The AWS Elastic Block Store volume plug-in: EBS volumes for pods and
// persistent volumes. The controllers attach a volume to its node through
// the AWS provider; on the node the device is mounted once below the
// plug-in's directory ("mounts/<zone path>") and bind-mounted into each pod
// that uses it. Claims of an "aws-ebs" class get new volumes.
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::aws_ebs {

inline constexpr char kPluginName[] = "corvane.internal/aws-ebs";

// `node_root`: where device paths are looked up (empty: the node's own
// root; tests point it at a fake tree).
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::string node_root = "");

}  // namespace unicorv::pkg::volume::aws_ebs
