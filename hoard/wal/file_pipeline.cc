/*
 * Hands preallocated files from a background thread to callers through the single slot ready_. Run
 * fills the slot and sleeps until Open empties it, then prepares the next file; cv_ signals both
 * ways under mu_. A failed allocation ends the task for good and stays in err_.
 */
#include "hoard/wal/file_pipeline.h"

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::wal {

using base::Status;

FilePipeline::FilePipeline(fileutil::FileSystem& fs, std::string dir, int64_t size)
    : fs_(fs), dir_(std::move(dir)), size_(size) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

FilePipeline::~FilePipeline() { (void)Close(); }

base::Result<fileutil::LockedFile> FilePipeline::Alloc() {
  // Two names taking turns: a new file never takes the name of the one
  // handed out last, which may not be renamed yet.
  std::string path = fileutil::JoinPath(dir_, std::to_string(count_ % 2) + ".tmp");
  UNICORV_ASSIGN_OR_RETURN(auto f, fileutil::LockFile(fs_, path, fileutil::kWriteOnly | fileutil::kCreate,
                                                      fileutil::kPrivateFileMode));
  if (Status s = fileutil::Preallocate(*f, size_, true); !s.ok()) {
    base::LogError("failed to allocate space when creating new wal file ({})", s.message());
    (void)f->Close();
    return s;
  }
  // Counted only on success, so the names handed out run 0.tmp, 1.tmp, 0.tmp.
  ++count_;
  return f;
}

void FilePipeline::Run(std::stop_token stop) {
  for (;;) {
    // Runs before the lock is taken, so slow disk work does not hold mu_.
    auto f = Alloc();
    base::MutexLock l(mu_);
    if (!f.ok()) {
      err_ = f.status();
      done_ = true;
      cv_.NotifyAll();
      return;
    }
    ready_ = std::move(f).value();
    cv_.NotifyAll();
    // Wakes when the slot is empty or a stop is requested. A stop that finds the slot empty still
    // leads through one more Alloc, whose file is then removed below.
    cv_.Wait(l, stop, [this]() REQUIRES(mu_) { return ready_ == nullptr; });
    if (ready_ != nullptr) {  // stopped with a file waiting
      (void)fs_.Remove(ready_->Name());
      (void)ready_->Close();
      ready_.reset();
      done_ = true;
      cv_.NotifyAll();
      return;
    }
  }
}

base::Result<fileutil::LockedFile> FilePipeline::Open() {
  base::MutexLock l(mu_);
  cv_.Wait(l, [this]() REQUIRES(mu_) { return ready_ != nullptr || done_; });
  if (ready_ != nullptr) {
    auto f = std::move(ready_);
    ready_.reset();
    cv_.NotifyAll();
    return f;
  }
  if (err_) {
    err_taken_ = true;
    return *err_;
  }
  return base::FailedPrecondition("wal: file pipeline is closed");
}

Status FilePipeline::Close() {
  if (thread_.joinable()) {
    // mu_ must not be held here: Run needs it to finish, and join would wait forever.
    thread_.request_stop();
    thread_.join();
  }
  base::MutexLock l(mu_);
  done_ = true;
  cv_.NotifyAll();
  if (err_ && !err_taken_) {
    err_taken_ = true;
    return *err_;
  }
  return Status();
}

}  // namespace unicorv::hoard::wal
