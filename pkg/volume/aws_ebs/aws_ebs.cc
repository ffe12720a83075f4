/*
 * Implements the plug-in object and the helpers that read a spec, find the AWS provider and turn a
 * volume ID into its node mount path. The plug-in resolves its input here and leaves mounting,
 * attaching, provisioning and deleting to the objects it returns. MakeGlobalPDPath and
 * ConstructVolumeSpec are the two directions of one mapping, so a change to one needs the matching
 * change in the other. Much of the plug-in works through host_, so it has to be registered with a
 * host first.
 */
#include "pkg/volume/aws_ebs/aws_ebs.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/aws_ebs/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::aws_ebs {

// The result holds a pointer into the spec's data, not a copy, so it must not be used after that
// data is gone.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.AWSElasticBlockStore) {
    const auto& s = *spec.Volume->VolumeSource.AWSElasticBlockStore;
    return Source{&s, s.ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.AWSElasticBlockStore) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.AWSElasticBlockStore, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference an AWS EBS volume type");
}

base::Result<aws::Cloud*> GetCloud(VolumeHost* host) {
  // A null host, a host without a provider and a provider of another kind all end in the error
  // below, since dynamic_cast gives null for each of them.
  cloudprovider::Interface* cloud = host ? host->GetCloudProvider() : nullptr;
  if (auto* c = dynamic_cast<aws::Cloud*>(cloud)) return c;
  return base::FailedPrecondition(fmt::format("Failed to get AWS Cloud Provider. GetCloudProvider returned {} instead",
                                              cloud ? cloud->ProviderName() : "<nil>"));
}

base::Result<std::string> MakeGlobalPDPath(VolumeHost* host, const std::string& volume_id) {
  std::string name = volume_id;
  for (size_t at; (at = name.find("://")) != std::string::npos;) name.replace(at, 3, "/");
  // This has to run before the path is normalised: lexically_normal would resolve the ".."
  // elements and the result could lie outside "mounts" with no trace of them.
  if (auto st = util::ValidatePathNoBacksteps(name); !st.ok()) {
    return base::InvalidArgument(fmt::format("invalid AWS volume ID {}: {}", base::strings::Quote(volume_id), st.message()));
  }
  return (std::filesystem::path(host->GetPluginDir(kPluginName)) / "mounts" / name).lexically_normal().string();
}

namespace {

class Plugin final : public util::DiskPluginBase {
 public:
  explicit Plugin(std::string node_root)
      : DiskPluginBase(kPluginName, {"ReadWriteOnce"}, true), node_root_(std::move(node_root)) {}

  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return src.source->VolumeID;
  }
  // Tests the same two places as GetVolumeSource, so a supported spec is one for which that call
  // succeeds.
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.AWSElasticBlockStore) ||
           (spec.Volume && spec.Volume->VolumeSource.AWSElasticBlockStore);
  }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce"}; }

  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    UNICORV_ASSIGN_OR_RETURN(auto global, MakeGlobalPDPath(host_, src.source->VolumeID));
    return util::NewDiskMounter(host_, kPluginName, pod.get(), spec, global, src.read_only);
  }

  // Undoes MakeGlobalPDPath: the node mount's path below "mounts" becomes a volume ID again. A
  // name without the "aws/" prefix, such as "vol-1a2b3c4d", was never rewritten and is used as it
  // is.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override {
    UNICORV_ASSIGN_OR_RETURN(std::string id, util::DiskNameFromPodMount(host_, kPluginName, mount_path));
    if (id.starts_with("aws/")) {
      std::vector<std::string> parts;
      for (size_t from = 0;;) {
        size_t at = id.find('/', from);
        // For the last element `at` is npos, and substr cuts the huge count down to the rest of
        // the string.
        parts.push_back(id.substr(from, at - from));
        if (at == std::string::npos) break;
        from = at + 1;
      }
      if (parts.size() < 2 || parts.size() > 3) {
        return base::InvalidArgument(fmt::format(
            "Failed to get AWS volume id from mount path {}: invalid volume name format {}", base::strings::Quote(mount_path), base::strings::Quote(id)));
      }
      if (!parts.back().starts_with("vol-")) {
        return base::InvalidArgument(fmt::format(
            "Invalid volume name format for AWS volume ({}) retrieved from mount path {}", base::strings::Quote(parts.back()), base::strings::Quote(mount_path)));
      }
      std::string converted =
          parts.size() == 2 ? "aws:///" + parts[1] : fmt::format("aws://{}/{}", parts[1], parts[2]);
      UNICORV_V(4)("Convert aws volume name from {} to {} ", base::strings::Quote(id), base::strings::Quote(converted));
      id = std::move(converted);
    }
    // The rebuilt spec is an inline volume even when the pod used a persistent volume, and it
    // carries just the name and the volume ID.
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.AWSElasticBlockStore.emplace().VolumeID = id;
    return NewSpecFromVolume(v);
  }

  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_));
    // The namespace is spelled out because the member function of the same name hides the free
    // one.
    return aws_ebs::NewAttacher(host_, cloud, node_root_);
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_));
    return aws_ebs::NewDetacher(host_->GetMounter(), cloud);
  }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    // An inline EBS volume is refused too: deletion needs a persistent volume.
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.AWSElasticBlockStore) {
      base::LogError("spec.PersistentVolumeSource.AWSElasticBlockStore is nil");
      return base::InvalidArgument("spec.PersistentVolumeSource.AWSElasticBlockStore is nil");
    }
    return aws_ebs::NewDeleter(host_, spec.Name(),
                               spec.PersistentVolume->Spec.PersistentVolumeSource.AWSElasticBlockStore->VolumeID);
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    return aws_ebs::NewProvisioner(host_, *this, options);
  }

 private:
  std::string node_root_;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::string node_root) {
  return std::make_shared<Plugin>(std::move(node_root));
}

}  // namespace unicorv::pkg::volume::aws_ebs
