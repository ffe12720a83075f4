// The host-path provisioner: one directory per volume under
// <root>/volumes, where root is a directory of the state directory that
// only its owner may enter (mode 0700). Its identity is kept in
// <root>/identity, so the volumes it made before a restart are still its own
// to delete. Provision makes these again when they went after New.
// Deletion removes only <root>/volumes/<volume name>, never following a
// symbolic link out of it.
//
// Thread safety: read-only after New; Provision and Delete from any thread.
#pragma once

#include <memory>
#include <string>

#include "pkg/unicorv/provisioner/provisioner.h"

namespace unicorv::pkg::unicorv::provisioner {

inline constexpr char kHostPathProvisionerName[] = "cvz.internal/tinycorv-hostpath";
inline constexpr char kAnnHostPathIdentity[] = "hostPathProvisionerIdentity";

class HostPathProvisioner final : public Provisioner {
 public:
  // Makes root (0700) and its volumes directory, and reads the identity or
  // draws and saves a new one.
  static base::Result<std::shared_ptr<HostPathProvisioner>> New(const std::string& root);

  base::Status Delete(const v1::PersistentVolume& volume) override;
  base::Result<v1::PersistentVolume> Provision(const VolumeOptions& options) override;

  const std::string& identity() const { return identity_; }
  const std::string& volumes_dir() const { return volumes_dir_; }

  HostPathProvisioner(std::string volumes_dir, std::string identity)
      : volumes_dir_(std::move(volumes_dir)), identity_(std::move(identity)) {}

 private:
  const std::string volumes_dir_;
  const std::string identity_;
};

}  // namespace unicorv::pkg::unicorv::provisioner
