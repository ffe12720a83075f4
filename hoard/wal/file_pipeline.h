// Keeps one preallocated, locked temporary file ("0.tmp" / "1.tmp", taking
// turns) ready in the log directory, so that moving to a new segment never
// waits for disk allocation. A task on its own thread prepares the next file
// as soon as one is taken.
//
// Thread safety: Open and Close may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/pkg/fileutil/fileutil.h"

namespace unicorv::hoard::wal {

namespace fileutil = pkg::fileutil;

class FilePipeline {
 public:
  FilePipeline(fileutil::FileSystem& fs, std::string dir, int64_t size);
  ~FilePipeline();  // Close()

  // Waits for the next ready file. After the task failed to prepare one, its
  // error, on this and every later call.
  base::Result<fileutil::LockedFile> Open();
  // Stops the task, removes a file still waiting, and returns an allocation
  // error no Open has taken yet.
  base::Status Close();

 private:
  base::Result<fileutil::LockedFile> Alloc();
  void Run(std::stop_token stop);

  fileutil::FileSystem& fs_;
  const std::string dir_;
  const int64_t size_;
  int count_ = 0;  // task thread only
  base::Mutex mu_;  // guards the four fields below
  base::CondVar cv_;
  fileutil::LockedFile ready_ GUARDED_BY(mu_);
  std::optional<base::Status> err_ GUARDED_BY(mu_);
  bool err_taken_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace unicorv::hoard::wal
