// A node for disk plug-in tests: a temporary root holding the agent's
// directories (a FakeVolumeHost with the real mounter) and a fake node tree
// (/dev, /sys) the plug-in is pointed at. Use inside a private mount
// namespace; the destructor detaches whatever is still mounted under the
// root and removes it.
//
// Thread safety: none; one test thread owns a bed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/block_devices.h"

namespace unicorv::pkg::volume::util::testing {

class DiskNodeBed {
 public:
  // `name` prefixes the temporary directory.
  explicit DiskNodeBed(const std::string& name);
  ~DiskNodeBed();
  DiskNodeBed(const DiskNodeBed&) = delete;
  DiskNodeBed& operator=(const DiskNodeBed&) = delete;

  const std::string& root() const { return root_; }
  const FakeNodeTree& tree() const { return tree_; }
  pkg::util::mount::Mounter& mounter() { return mounter_; }
  volume::testing::FakeVolumeHost& host() { return *host_; }
  // OK when the namespace the test started in has no mount under the root.
  base::Status LeftHostUntouched() const;

  static std::shared_ptr<v1::Pod> Pod(const std::string& uid);
  // What `plugin`'s provisioner makes for a claim of `size` with `modes`,
  // named `claim`, for the volume `pv` of cluster `cluster` (reclaim policy
  // Delete) with the class parameters `params`.
  struct Claim {
    std::string size;
    std::map<std::string, std::string> params;
    std::vector<std::string> modes;
    std::string claim = "data-0", pv = "pvc-1", cluster = "corvane";
  };
  static base::Result<v1::PersistentVolume> Provision(VolumePlugin& plugin, const Claim& claim);
  // The first line of a file ("" when it cannot be read).
  static std::string ReadLine(const std::string& path);
  // A call's outcome with what it logged up to verbosity 5, and a pod
  // volume's set-up so.
  struct LoggedSetUp {
    base::Status status;
    std::vector<std::string> lines;
  };
  static LoggedSetUp RunLogged(const std::function<base::Status()>& call);
  static LoggedSetUp SetUpLogged(Mounter& mounter);

 private:
  base::testing::TempDir dir_;
  std::string root_;
  FakeNodeTree tree_;
  pkg::util::mount::Mounter mounter_;
  std::unique_ptr<volume::testing::FakeVolumeHost> host_;
};

}  // namespace unicorv::pkg::volume::util::testing
