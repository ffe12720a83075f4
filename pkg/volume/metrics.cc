/*
 * Measures volume usage in two ways. The du-based provider runs du and find for what a directory
 * itself uses and adds the totals of its file system from statfs, while the statfs-based one takes
 * all its figures from a single statfs call. A provider returns either a complete set of figures
 * or an error, never a partial answer.
 */
#include "pkg/volume/metrics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::volume {

// Keeps only the message of `err` and gives the result the FsInfo error kind, so callers can match
// on the kind whatever the cause was.
base::Status NewFsInfoFailedError(const base::Status& err) {
  return base::Status(kErrFsInfoFailed, fmt::format("Failed to get FsInfo due to error {}", err.message()));
}

bool IsNotSupported(const base::Status& err) { return base::Is(err, kErrMetricsNotSupported); }

base::Result<FsStats> FsInfo(const std::string& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0) return base::Internal(fmt::format("statfs {}: {}", path, std::strerror(errno)));
  // Block counts are scaled by this size. With 4096-byte blocks, 1000 in all, 400 free and 350
  // available, capacity is 4096000, used 2457600 and available 1433600. Used and available need
  // not add up to capacity, because f_bavail leaves out blocks reserved for privileged users.
  const int64_t bsize = static_cast<int64_t>(s.f_bsize);
  FsStats out;
  out.available = static_cast<int64_t>(s.f_bavail) * bsize;
  out.capacity = static_cast<int64_t>(s.f_blocks) * bsize;
  out.used = static_cast<int64_t>(s.f_blocks - s.f_bfree) * bsize;
  out.inodes = static_cast<int64_t>(s.f_files);
  out.inodes_free = static_cast<int64_t>(s.f_ffree);
  out.inodes_used = out.inodes - out.inodes_free;
  return out;
}

base::Result<int64_t> Du(exec::Interface& runner, const std::string& path) {
  // "-B 1" makes du print plain bytes, and "--" keeps a path that starts with "-" from being read
  // as an option.
  auto out = runner.Command("nice", {"-n", "19", "du", "-s", "-B", "1", "--", path})->CombinedOutput();
  if (!out.err.ok()) {
    return base::Internal(fmt::format("failed command 'du' ($ nice -n 19 du -s -B 1) on path {} with error {}", path,
                                      out.err.status.message()));
  }
  const auto start = out.bytes.find_first_not_of(" \t\n");
  // Takes the first word of the output: "4096\t/data\n" gives "4096". Without a blank after it the
  // length runs past the end, which substr cuts to the rest of the text.
  const auto field = start == std::string::npos ? std::string() : out.bytes.substr(start, out.bytes.find_first_of(" \t\n", start) - start);
  auto q = machinery::api::resource::ParseQuantity(field);
  if (field.empty() || !q.ok()) {
    return base::Internal(fmt::format("failed to parse 'du' output {} due to error {}", out.bytes,
                                      field.empty() ? "no output" : q.status().message()));
  }
  return q->Value();
}

base::Result<int64_t> Find(exec::Interface& runner, const std::string& path) {
  if (path.empty()) return base::InvalidArgument("invalid directory");
  // "--" cannot go before a find path; a relative path starting with "-"
  // is anchored instead.
  const std::string arg = path.front() == '-' ? "./" + path : path;
  // find prints one dot per entry, so a directory with two files gives "..." and a count of 3.
  // Names are not printed, so a newline in one cannot upset the count.
  std::vector<std::string> args{arg, "-xdev", "-printf", "."};
  int64_t count = 0;
  std::string stderr_text;
  auto cmd = runner.Command("find", args);
  // Only the size of each chunk is added up; the output of a large tree is not kept in memory.
  cmd->SetStdout([&](std::string_view b) { count += static_cast<int64_t>(b.size()); });
  cmd->SetStderr([&](std::string_view b) { stderr_text.append(b); });
  auto err = cmd->Run();
  if (!err.ok()) {
    const auto shown = fmt::format("[find {}]", fmt::join(args, " "));
    // Without an exit status the failure is reported as one of starting the command, otherwise as
    // one of find itself.
    if (!err.exit) {
      return base::Internal(fmt::format("failed to exec cmd {} - {}; stderr: {}", shown, err.status.message(), stderr_text));
    }
    return base::Internal(fmt::format("cmd {} failed. stderr: {}; err: {}", shown, stderr_text, err.status.message()));
  }
  return count;
}

MetricsDu::MetricsDu(std::string path, std::shared_ptr<exec::Interface> runner)
    : path_(std::move(path)), runner_(runner ? std::move(runner) : std::shared_ptr<exec::Interface>(exec::New())) {}

// Used and InodesUsed describe the directory alone, the other figures its whole file system. The
// time is taken before the measurements, which can be slow on a large tree.
base::Result<Metrics> MetricsDu::GetMetrics() {
  Metrics m;
  m.Time = std::chrono::system_clock::now();
  if (path_.empty()) return base::Status(kErrNoPathDefined);
  auto used = Du(*runner_, path_);
  if (!used.ok()) return used.status();
  m.Used = *used;
  auto inodes = Find(*runner_, path_);
  if (!inodes.ok()) return inodes.status();
  m.InodesUsed = *inodes;
  auto fs = FsInfo(path_);
  if (!fs.ok()) return NewFsInfoFailedError(fs.status());
  m.Available = fs->available;
  m.Capacity = fs->capacity;
  m.Inodes = fs->inodes;
  m.InodesFree = fs->inodes_free;
  return m;
}

base::Result<Metrics> MetricsStatFS::GetMetrics() {
  Metrics m;
  m.Time = std::chrono::system_clock::now();
  if (path_.empty()) return base::Status(kErrNoPathDefined);
  auto fs = FsInfo(path_);
  if (!fs.ok()) return NewFsInfoFailedError(fs.status());
  m.Available = fs->available;
  m.Capacity = fs->capacity;
  m.Used = fs->used;
  m.Inodes = fs->inodes;
  m.InodesFree = fs->inodes_free;
  m.InodesUsed = fs->inodes_used;
  return m;
}

}  // namespace unicorv::pkg::volume
