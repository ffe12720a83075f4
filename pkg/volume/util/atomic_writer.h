// Publishes a set of files into a volume directory so that a reader sees
// the whole previous set or the whole new set, never a mixture. The files
// live in a hidden time-stamped directory; "..data" links to it and every
// visible path is a link through "..data"; an update writes a complete new
// hidden directory and swaps "..data" with one rename. Every top-level name
// beginning with ".." belongs to the writer.
//
// Thread safety: no lock; calls on one directory must not overlap (the
// operation executor runs one operation per volume and pod).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::volume::util {

struct FileProjection {
  std::string Data;
  int32_t Mode = 0644;
};

inline constexpr char kDataDirName[] = "..data";
inline constexpr char kNewDataDirName[] = "..data_tmp";
inline constexpr size_t kMaxPathLength = 4096;
inline constexpr size_t kMaxFileNameLength = 255;

// One payload key: relative, no ".." element, not starting with ".."
// (also once "." and empty elements are cleaned away), within the length
// limits.
base::Status ValidatePayloadPath(const std::string& path);

class AtomicWriter {
 public:
  // Fails when `target_dir` does not exist.
  static base::Result<AtomicWriter> New(std::string target_dir, std::string log_context);

  // Makes the visible files exactly the payload's keys. Touches nothing when
  // every file already has its content (modes are not compared).
  base::Status Write(const std::map<std::string, FileProjection>& payload);

 private:
  AtomicWriter(std::string target_dir, std::string log_context)
      : target_dir_(std::move(target_dir)), log_context_(std::move(log_context)) {}

  // Every key valid (ValidatePayloadPath), the keys cleaned ("a//b/./c" is
  // "a/b/c"); the first invalid key's error, logged, otherwise.
  base::Result<std::map<std::string, FileProjection>> ValidatePayload(
      const std::map<std::string, FileProjection>& payload);
  base::Result<std::set<std::string>> PathsToRemove(const std::map<std::string, FileProjection>& payload);
  base::Result<bool> ShouldWritePayload(const std::map<std::string, FileProjection>& payload);
  // Whether the visible file at `path` must be written: nothing there, or
  // other bytes than `content` behind it.
  static base::Result<bool> ShouldWriteFile(const std::string& path, const std::string& content);
  base::Status RemoveLeftovers(const std::string& current);
  base::Result<std::string> NewTimestampDir();
  base::Status WritePayloadToDir(const std::map<std::string, FileProjection>& payload, const std::string& dir);
  base::Status CreateUserVisibleFiles(const std::map<std::string, FileProjection>& payload);
  base::Status RemoveUserVisiblePaths(const std::set<std::string>& paths);

  std::string target_dir_;
  std::string log_context_;
};

}  // namespace unicorv::pkg::volume::util
