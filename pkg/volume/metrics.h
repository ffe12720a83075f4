// Volume usage and the providers mounters embed: du-based (a directory on
// the node's file system), statfs-based (a file system of its own), cached
// (measured once) and nil (not supported).
//
// Thread safety: every provider may be asked from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::volume {

namespace exec = ::unicorv::pkg::util::exec;

struct Metrics {
  std::chrono::system_clock::time_point Time;
  std::optional<int64_t> Used, Capacity, Available;          // bytes
  std::optional<int64_t> InodesUsed, Inodes, InodesFree;     // counts
};

// The three metrics errors; "not supported" is an ordinary answer.
inline constexpr base::ErrorKind kErrMetricsNotSupported{base::Code::kUnimplemented,
                                                         "metrics are not supported for MetricsNil Volumes"};
inline constexpr base::ErrorKind kErrNoPathDefined{base::Code::kFailedPrecondition,
                                                   "no path defined for disk usage metrics."};
inline constexpr base::ErrorKind kErrFsInfoFailed{base::Code::kInternal, "Failed to get FsInfo"};
base::Status NewFsInfoFailedError(const base::Status& err);
bool IsNotSupported(const base::Status& err);

struct FsStats {
  int64_t available = 0, capacity = 0, used = 0, inodes = 0, inodes_free = 0, inodes_used = 0;
};
// One statfs of the file system holding `path`.
base::Result<FsStats> FsInfo(const std::string& path);
// Bytes under `path` (du at the lowest priority).
base::Result<int64_t> Du(exec::Interface& runner, const std::string& path);
// Entries under `path`, the top included, on its file system only.
base::Result<int64_t> Find(exec::Interface& runner, const std::string& path);

class MetricsNil final {
 public:
  base::Result<Metrics> GetMetrics() { return base::Status(kErrMetricsNotSupported); }
};

class MetricsDu final {
 public:
  explicit MetricsDu(std::string path, std::shared_ptr<exec::Interface> runner = nullptr);
  base::Result<Metrics> GetMetrics();

 private:
  std::string path_;
  std::shared_ptr<exec::Interface> runner_;
};

class MetricsStatFS final {
 public:
  explicit MetricsStatFS(std::string path) : path_(std::move(path)) {}
  base::Result<Metrics> GetMetrics();

 private:
  std::string path_;
};

// Keeps the first successful answer of `wrapped` for its life; a failure is
// measured again next time.
template <typename Wrapped>
class CachedMetrics final {
 public:
  explicit CachedMetrics(Wrapped wrapped) : wrapped_(std::move(wrapped)) {}
  base::Result<Metrics> GetMetrics() {
    base::MutexLock l(mu_);
    if (result_) return *result_;
    auto r = wrapped_.GetMetrics();
    if (r.ok()) result_ = *r;
    return r;
  }

 private:
  base::Mutex mu_;
  Wrapped wrapped_ GUARDED_BY(mu_);
  std::optional<Metrics> result_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::volume
