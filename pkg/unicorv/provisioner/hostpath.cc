/*
 * Gives each volume its own directory under one root and marks the volume with the identity stored
 * in that root, which Delete compares before it removes anything. New settles the directories and
 * the identity; afterwards Provision and Delete share just those two constant strings, so neither
 * takes a lock. Provision tries a bare mkdir first and rebuilds the parents only on ENOENT. Paths
 * are examined with lstat, so a link as the last element is refused instead of followed.
 */
#include "pkg/unicorv/provisioner/hostpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/util/removeall/removeall.h"

namespace unicorv::pkg::unicorv::provisioner {

namespace {

// Reads errno, so call it directly after the failing call, before another one can overwrite it.
base::Status Errno(const std::string& what) { return base::Internal(fmt::format("{}: {}", what, std::strerror(errno))); }

// A directory of ours: made when missing, never a link, owned by us.
base::Status EnsureDir(const std::string& path, mode_t mode) {
  // EEXIST only says that something has this name; the checks below decide whether it is usable.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir " + path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Errno("stat " + path);
  if (!S_ISDIR(st.st_mode)) return base::FailedPrecondition(path + " is not a directory");
  if (st.st_uid != geteuid()) return base::FailedPrecondition(path + " is owned by another user");
  // The umask trims mkdir's mode, and a directory found in place may have other bits. With umask
  // 077, a 0755 directory is created as 0700 and widened here.
  if ((st.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) return Errno("chmod " + path);
  return base::OkStatus();
}

// A volume name is one path element of its own.
bool SafeName(const std::string& name) {
  // An empty name or "." would mean the volumes directory itself and ".." the root. A NUL would
  // end the path early at c_str(), so "a\0b" would act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The root (0700) above `volumes`, `volumes` itself and the identity file in
// the root, each made when missing.
base::Status EnsureParents(const std::string& volumes, const std::string& identity) {
  // For "/s/volumes" the root is "/s". Without a slash, or with only a leading one, there is no
  // root to make and just `volumes` is ensured.
  const size_t slash = volumes.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string root = volumes.substr(0, slash);
    if (auto st = EnsureDir(root, 0700); !st.ok()) return st;
    const std::string id_file = root + "/identity";
    struct stat st {};
    // Only a missing file is written, with the identity held in memory; a fresh one would disown
    // the volumes already marked.
    if (lstat(id_file.c_str(), &st) != 0) {
      if (errno != ENOENT) return Errno("stat " + id_file);
      if (auto w = base::WriteFileAtomic(id_file, identity + "\n", 0600); !w.ok()) return w;
    }
  }
  return EnsureDir(volumes, 0755);
}

}  // namespace

base::Result<std::shared_ptr<HostPathProvisioner>> HostPathProvisioner::New(const std::string& root) {
  if (auto st = EnsureDir(root, 0700); !st.ok()) return st;
  const std::string volumes = root + "/volumes";
  if (auto st = EnsureDir(volumes, 0755); !st.ok()) return st;
  const std::string id_file = root + "/identity";
  std::string identity;
  if (auto text = base::ReadFile(id_file); text.ok()) {
    // The saved text ends in a newline, which must go because Delete compares the whole string
    // with the annotation.
    identity = std::string(base::strings::TrimSpace(*text));
  }
  if (identity.empty()) {
    identity = machinery::util::uuid::NewUUID();
    if (auto st = base::WriteFileAtomic(id_file, identity + "\n", 0600); !st.ok()) return st;
  }
  return std::make_shared<HostPathProvisioner>(volumes, identity);
}

base::Result<v1::PersistentVolume> HostPathProvisioner::Provision(const VolumeOptions& options) {
  if (!SafeName(options.PVName)) {
    return base::InvalidArgument(fmt::format("invalid volume name {}", base::strings::Quote(options.PVName)));
  }
  const std::string path = volumes_dir_ + "/" + options.PVName;
  int made = mkdir(path.c_str(), 0777);
  if (made != 0 && errno == ENOENT) {
    // The directories above went after New (cleared by hand): made again as
    // New makes them, identity included, rather than failing every claim
    // until a restart.
    if (auto st = EnsureParents(volumes_dir_, identity_); !st.ok()) return st;
    made = mkdir(path.c_str(), 0777);
  }
  if (made != 0 && errno != EEXIST) return Errno("mkdir " + path);
  struct stat st {};
  // mkdir also reports EEXIST for a file or a link, so an existing directory is reused with its
  // contents but anything else is refused.
  if (lstat(path.c_str(), &st) != 0) return Errno("stat " + path);
  if (!S_ISDIR(st.st_mode)) return base::FailedPrecondition(path + " is not a directory");

  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = options.PVName;
  pv.ObjectMeta.Annotations[kAnnHostPathIdentity] = identity_;
  pv.Spec.PersistentVolumeReclaimPolicy = options.PersistentVolumeReclaimPolicy;
  pv.Spec.AccessModes = options.PVC.Spec.AccessModes;
  auto it = options.PVC.Spec.Resources.Requests.find("storage");
  // A claim without a storage request still gets the capacity key, with a zero quantity.
  pv.Spec.Capacity["storage"] = it != options.PVC.Spec.Resources.Requests.end() ? it->second : v1::Quantity();
  pv.Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{path};
  return pv;
}

base::Status HostPathProvisioner::Delete(const v1::PersistentVolume& volume) {
  // A missing annotation is a plain failure, while a different identity gives kErrIgnored, so the
  // caller can tell the two apart.
  auto it = volume.ObjectMeta.Annotations.find(kAnnHostPathIdentity);
  if (it == volume.ObjectMeta.Annotations.end()) return base::FailedPrecondition("identity annotation not found on PV");
  if (it->second != identity_) return IgnoredError("identity annotation on PV does not match ours");
  // The directory comes from the volume's name, never from its source path.
  return util::removeall::RemoveTreeAt(volumes_dir_, volume.ObjectMeta.Name);
}

}  // namespace unicorv::pkg::unicorv::provisioner
