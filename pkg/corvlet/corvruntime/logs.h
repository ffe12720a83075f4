// Container log files as the runtime writes them ("<ts> <stream> <content>"
// lines, or the engine's JSON lines) and the reader behind the log API: the
// last N lines, lines since a time, a byte limit over both streams, time
// stamp prefixes, and following the file while the container runs.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "machinery/util/framer/io.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr base::ErrorKind kErrMaximumWrite{base::Code::kResourceExhausted, "maximum write"};
inline constexpr base::ErrorKind kErrShortWrite{base::Code::kDataLoss, "short write"};

// While following: whether the container still runs (an error ends the
// read with it).
using ContainerRunning = std::function<base::Result<bool>()>;

// Copies the file's lines to `out` (stdout) and `err` (stderr), which may be
// the same writer. `running` is asked every 5 s while following.
base::Status ReadLogs(const std::string& path, const v1::PodLogOptions& options, machinery::util::framer::Writer& out,
                      machinery::util::framer::Writer& err, const ContainerRunning& running);

}  // namespace unicorv::pkg::corvlet::corvruntime
