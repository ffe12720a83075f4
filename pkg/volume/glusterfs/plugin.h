// The GlusterFS plug-in record shared by the mount and provisioning code of
// this folder.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "pkg/volume/glusterfs/glusterfs.h"
#include "pkg/volume/glusterfs/minmax.h"

namespace unicorv::pkg::volume::glusterfs {

struct Source {
  const v1::GlusterfsVolumeSource* gluster;
  bool read_only;
};
base::Result<Source> GetVolumeSource(const Spec& spec);

// One instance hands out provisioners and deleters that keep a raw pointer back to it, so it must
// outlive them. They share its host and its group ID tables.
class Plugin final : public PersistentVolumePlugin, public ProvisionableVolumePlugin, public DeletableVolumePlugin {
 public:
  explicit Plugin(std::shared_ptr<pkg::util::exec::Interface> runner) : runner_(std::move(runner)) {}

  bool CanSupport(const Spec& spec) const override;
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override;
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override;
  // Must run before a provisioner or deleter is put to work, since both call through host()
  // without a null check of their own.
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override;
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  // Provision() checks a claim's modes against this list, and gives the volume the whole list when
  // the claim names none.
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}; }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override;

  VolumeHost* host() const { return host_; }
  pkg::util::exec::Interface& runner() { return *runner_; }
  // The class's table for min..max, filled from the stored volumes on first
  // use.
  base::Result<std::shared_ptr<MinMaxAllocator>> GetGidTable(const std::string& class_name, int64_t min, int64_t max);

 private:
  // Marks in the table the group IDs that stored volumes of the class already carry; fails without
  // a client or when the listing fails.
  base::Status CollectGids(const std::string& class_name, MinMaxAllocator& table);

  std::shared_ptr<pkg::util::exec::Interface> runner_;
  VolumeHost* host_ = nullptr;
  // Guards the map only. GetGidTable() drops it before the volumes are listed, and callers use the
  // allocator they got without holding it.
  base::Mutex gid_table_mu_;
  // Keyed by storage class name, so two classes may hand out the same group ID. Shared ownership
  // lets a caller keep its table after the lock is gone.
  std::map<std::string, std::shared_ptr<MinMaxAllocator>> gid_table_ GUARDED_BY(gid_table_mu_);
};

// A group ID as annotated: decimal, 32-bit, not negative.
base::Result<int64_t> ConvertGid(const std::string& text);

}  // namespace unicorv::pkg::volume::glusterfs
