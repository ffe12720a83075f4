// Whether the image file system and the root file system still have the
// free space the node wants: each answer compares a reading of the file
// system (kept 2 s, so a burst of admissions asks the statistics once)
// with a threshold in MiB. A reading that fails or makes no sense never
// says "out of space": the answer is then true with the error.
//
// Thread safety: both questions may be asked from any thread; one lock
// covers the cache and the readings, so one reading runs at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/statscollector/types.h"

namespace unicorv::pkg::corvlet::diskspace {

namespace sc = ::unicorv::pkg::corvlet::statscollector;

struct DiskSpacePolicy {
  int64_t DockerFreeDiskMB = 0;  // the image file system
  int64_t RootFreeDiskMB = 0;
};

base::Status ValidatePolicy(const DiskSpacePolicy& policy);

// The readings of the two file systems (the statistics collector's).
struct FsReaders {
  std::function<base::Result<sc::FsInfo>()> ImagesFsInfo;
  std::function<base::Result<sc::FsInfo>()> RootFsInfo;
};

// One stored reading.
struct FsReading {
  int64_t Usage = 0, Capacity = 0, Available = 0;
  base::clock::Time Timestamp{};
};

class DiskSpaceManager {
 public:
  // Refuses a negative threshold. `clock` null: the real one.
  static base::Result<std::unique_ptr<DiskSpaceManager>> New(FsReaders readers, DiskSpacePolicy policy,
                                                             const base::clock::PassiveClock* clock = nullptr);

  // (answer, error): the answer is true whenever there is an error.
  std::pair<bool, base::Status> IsRuntimeDiskSpaceAvailable();
  std::pair<bool, base::Status> IsRootDiskSpaceAvailable();

 private:
  DiskSpaceManager(FsReaders readers, DiskSpacePolicy policy, const base::clock::PassiveClock* clock)
      : readers_(std::move(readers)), policy_(policy), clock_(*clock) {}
  base::Result<FsReading> GetFsInfo(const std::string& kind,
                                    const std::function<base::Result<sc::FsInfo>()>& read);
  std::pair<bool, base::Status> IsSpaceAvailable(const std::string& kind, int64_t threshold_mb,
                                                 const std::function<base::Result<sc::FsInfo>()>& read);

  FsReaders readers_;
  const DiskSpacePolicy policy_;
  const base::clock::PassiveClock& clock_;
  base::Mutex mu_;
  std::map<std::string, FsReading> cached_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::diskspace
