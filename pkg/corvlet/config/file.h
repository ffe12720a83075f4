// The "file" pod source: the static pod manifests of one path (a directory
// of manifests or a single one), read in full at the start of every pass
// and then followed through inotify until following fails; the next pass
// comes one period later.
//
// Each manifest file contributes its own pod; of two files declaring the
// same namespace and name, the later in byte order wins, and removing or
// renaming one brings the other's back at once.
//
// Only regular files (links followed) of at most kMaxManifestFileBytes are
// read, opened without waiting: a pipe, a device or an oversized file is
// skipped with a warning that names it and why, and never stalls the source.
//
// A directory of thousands of manifests stays cheap: the events queued
// together are taken together, each file read once for them, and one set
// sent; a full read parses again only the files whose device, inode, size,
// modification or change time differ from those of their last good read;
// events lost to a full kernel queue bring a full read at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status.h"
#include "pkg/corvlet/config/common.h"
#include "pkg/corvlet/config/config.h"

namespace unicorv::pkg::corvlet::config {

class SourceFile {
 public:
  // Starts the thread; it ends with `stop` or the destructor.
  SourceFile(std::string path, std::string node_name, std::chrono::milliseconds period, SendFunc updates,
             std::stop_token stop);
  // No thread: the caller runs the passes (Watch).
  SourceFile(std::string path, std::string node_name, SendFunc updates);
  ~SourceFile();

  // One pass: a full read, then events until an error (always returned).
  base::Status Watch(std::stop_token stop);

 private:
  // What identifies a file's content without reading it.
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileKey&) const = default;
    static FileKey Of(const struct stat& st);
  };
  struct Entry {
    v1::Pod pod;
    FileKey key;
  };
  // What the events of one batch ask of a file: the last one decides.
  enum class Action { kNone, kRead, kForget };

  // The path's status; a missing path empties the source first. Any other
  // failed lookup is only returned.
  base::Result<std::filesystem::file_status> LookUpPath();
  base::Status ResetFromPath();
  // The pods of the directory's manifests, by file; a file that fails is
  // skipped, only a failed listing fails.
  base::Result<std::map<std::string, Entry>> ExtractFromDir();
  // The full read's pods become the source's, and the set goes out.
  void ReplaceStore(std::map<std::string, Entry> found);
  // The static pod defaults for a pod read from `file`.
  base::Status ApplyDefaults(api::Pod* pod, const std::string& file) const;
  // The pod of one manifest file.
  base::Result<v1::Pod> ExtractFromFile(const std::string& file);
  // The file's pod with its key, read afresh.
  base::Result<Entry> ReadEntry(const std::string& file);
  base::Result<Action> ProcessEvent(const std::string& name, uint32_t mask);
  // Applies one batch's actions; whether the pods changed.
  bool Apply(const std::map<std::string, Action>& actions);
  void SendSet();
  void Run(std::stop_token stop);

  const std::string path_;
  const std::string node_name_;
  const std::chrono::milliseconds period_;
  SendFunc updates_;
  // Only the source's own thread touches these.
  std::map<std::string, Entry> by_file_;
  std::stop_source own_stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::thread thread_;
};

}  // namespace unicorv::pkg::corvlet::config
