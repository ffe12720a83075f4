// Container log files as the runtime writes them ("<ts> <stream> <content>"
// lines, or the engine's JSON lines) and the reader behind the log API: the
// last N lines, lines since a time, a byte limit over both streams, time
// stamp prefixes, and following the file while the container runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "machinery/util/framer/io.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr base::ErrorKind kErrMaximumWrite{base::Code::kResourceExhausted, "maximum write"};
inline constexpr base::ErrorKind kErrShortWrite{base::Code::kDataLoss, "short write"};

// A container's log file, relative to its pod's log directory: one file
// per start, "<name>_<restart count>.log".
std::string BuildContainerLogsPath(const std::string& container_name, int restart_count);

// While following: whether the container still runs (an error ends the
// read with it).
using ContainerRunning = std::function<base::Result<bool>()>;

// A log file being read: the options, where the next line starts and the
// unfinished line read so far. Not thread-safe: one reader at a time.
class LogCursor {
 public:
  // Opens the file and finds where its last `tailLines` lines start.
  static base::Result<std::unique_ptr<LogCursor>> Open(const std::string& path, const v1::PodLogOptions& options);
  ~LogCursor();

  enum class Step {
    kEnd,   // the file's end for now: a following reader waits for more
    kMore,  // `max_read` bytes read, or `full` said to wait: call again
    kDone,  // the byte limit reached: the answer is complete
  };
  // Copies whole lines to `out` (stdout) and `err` (stderr); `full`, when
  // set, is asked before each line. The same writers on every call.
  base::Result<Step> Copy(machinery::util::framer::Writer& out, machinery::util::framer::Writer& err, size_t max_read,
                          const std::function<bool()>& full);
  bool follow() const;
  const std::string& path() const;
  // Logs the end of a read that is not followed.
  void Finished() const;
  // An inotify descriptor told of the file's writes (made on first use);
  // the error says whether the watcher or its watch could not be made.
  base::Result<int> WatchFd();

 private:
  struct State;
  explicit LogCursor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Copies the file's lines to `out` (stdout) and `err` (stderr), which may be
// the same writer. `running` is asked every 5 s while following.
base::Status ReadLogs(const std::string& path, const v1::PodLogOptions& options, machinery::util::framer::Writer& out,
                      machinery::util::framer::Writer& err, const ContainerRunning& running);

}  // namespace unicorv::pkg::corvlet::corvruntime
