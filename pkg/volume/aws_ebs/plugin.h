// The plug-in's pieces shared by its files (not part of its interface).
#pragma once

#include <string>
#include <utility>

#include "pkg/cloudprovider/providers/aws/aws.h"
#include "pkg/volume/aws_ebs/aws_ebs.h"

namespace unicorv::pkg::volume::aws_ebs {

namespace aws = ::unicorv::pkg::cloudprovider::aws;

struct Source {
  const v1::AWSElasticBlockStoreVolumeSource* source;
  bool read_only;
};
// The inline source first (its own read-only flag), else the persistent
// volume's (the spec's read-only flag, from the pod's claim).
base::Result<Source> GetVolumeSource(const Spec& spec);

// The host's provider when it is the AWS one.
base::Result<aws::Cloud*> GetCloud(VolumeHost* host);

// The node mount of the volume: <plug-in dir>/mounts/ and the ID with
// "://" as "/". An ID with a ".." element is refused.
base::Result<std::string> MakeGlobalPDPath(VolumeHost* host, const std::string& volume_id);

std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, aws::Cloud* cloud, std::string node_root);
std::unique_ptr<Detacher> NewDetacher(mount::Interface* mounter, aws::Cloud* cloud);
std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, const VolumePlugin& plugin, VolumeOptions options);
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, std::string vol_name, std::string volume_id);

// The "Name" tag of a new volume: "<cluster>-dynamic-<pv>", at most 255
// characters (the cluster part is cut).
std::string VolumeNameTag(const std::string& cluster, const std::string& pv);

}  // namespace unicorv::pkg::volume::aws_ebs
