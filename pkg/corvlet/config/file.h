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
#pragma once

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status.h"
#include "pkg/corvlet/config/config.h"

namespace unicorv::pkg::corvlet::config {

class SourceFile {
 public:
  // Starts the thread; it ends with `stop` or the destructor.
  SourceFile(std::string path, std::string node_name, std::chrono::milliseconds period, SendFunc updates,
             std::stop_token stop);
  ~SourceFile();

  // One pass: a full read, then events until an error (always returned).
  base::Status Watch(std::stop_token stop);

 private:
  base::Status ResetFromPath();
  // The pod of one manifest file.
  base::Result<v1::Pod> ExtractFromFile(const std::string& file);
  base::Status ProcessEvent(const std::string& name, uint32_t mask);
  void SendSet();
  void Run(std::stop_token stop);

  const std::string path_;
  const std::string node_name_;
  const std::chrono::milliseconds period_;
  SendFunc updates_;
  // Only the source's own thread touches these.
  std::map<std::string, v1::Pod> by_file_;
  std::stop_source own_stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::thread thread_;
};

}  // namespace unicorv::pkg::corvlet::config
