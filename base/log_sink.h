// The sink of the process's log: every line goes to its file in one write
// with its line end, so that lines of threads, of the process's other
// writers and of a full disk never run into each other.
//
// Thread safety: LineWriter is used under its caller's lock; the sink may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace unicorv::base::log_internal {

class LineWriter {
 public:
  // `write` is write(2) to the log's file: bytes taken, or -1.
  using WriteFunc = std::function<ssize_t(const char*, size_t)>;
  explicit LineWriter(WriteFunc write) : write_(std::move(write)) {}

  // `line` with a line end (added when it has none) in one call; what a
  // short write left is written after it. A line a failed write cut off is
  // ended before the next one, which thus starts a line of its own.
  void Write(std::string_view line);

 private:
  WriteFunc write_;
  bool torn_ = false;  // the file's last line has no end
  std::string buf_;
};

// `fd` through a LineWriter, in the log's pattern; the log's own is
// standard error's.
std::shared_ptr<spdlog::sinks::sink> NewFdSink(int fd);

}  // namespace unicorv::base::log_internal
