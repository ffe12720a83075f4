/*
 * Turns a container's log file into writes on one of two writers, chosen by each line's stream.
 * LogCursor holds what must survive between calls: the open file, the partial line, the chosen
 * parser and the byte budget. LogCursor::Open places the file offset, and Copy reads on from
 * there, parses whole lines and writes them until the file's end or the byte limit. ReadLogs
 * drives the cursor: when following, it alternates Copy with WaitLogs, which sleeps on inotify and
 * asks now and then whether the container still runs.
 */
#include "pkg/corvlet/corvruntime/logs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/unique_fd.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/type.h"
#include "pkg/util/tail/tail.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;
using Clock = std::chrono::system_clock;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// Both parsers fill this same shape. The time is kept twice: `timestamp` is compared with the
// since limit, while `timestamp_text` is what gets printed, so printing never reformats a clock
// value.
struct LogMessage {
  Clock::time_point timestamp{};
  std::string timestamp_text;  // as stored, trailing fraction zeros dropped
  std::string stream;
  std::string log;

  // Cleared before each line is parsed into it.
  void Reset() { *this = LogMessage{}; }
};

// The message in the field form; its content quoted, so a line's end or
// control bytes stay inside the log line.
std::string MessageText(const LogMessage& m) {
  return "&{timestamp:" + m.timestamp_text + " stream:" + m.stream + " log:" + Quote(m.log) + "}";
}

// The defaults mean no limit: -1 for `tail` and `bytes`, and the clock's epoch for `since`, which
// only stamps before 1970 fall below.
struct LogOptions {
  int64_t tail = -1;
  int64_t bytes = -1;
  Clock::time_point since{};
  bool follow = false;
  bool timestamp = false;
};

}  // namespace

namespace logs_internal {
// One line of the engine's JSON log format.
struct DockerJSONLog {
  std::string Log;
  std::string Stream;
  // As written: the stamp is printed in the writer's own zone and precision.
  std::optional<std::string> Time;
  bool operator==(const DockerJSONLog&) const = default;
};
UNICORV_DECLARE_RECORD(DockerJSONLog);
UNICORV_RECORD(DockerJSONLog, UNICORV_FIELD(Log, "log"), UNICORV_FIELD(Stream, "stream"), UNICORV_FIELD(Time, "time"));
}  // namespace logs_internal

namespace {

using logs_internal::DockerJSONLog;

Clock::time_point ToTimePoint(const metav1::Time& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.UnixSeconds()) +
                                                                       std::chrono::nanoseconds(t.Nanos())));
}

// RFC 3339 with the fraction's trailing zeros (and an empty fraction) dropped.
std::string TrimFraction(std::string_view ts) {
  auto dot = ts.find('.');
  if (dot == std::string_view::npos) return std::string(ts);
  // `end` stops at the first non-digit, so the zone suffix survives. For "10:00:00.120+02:00" the
  // dot is at 8 and `end` at 12; "120" becomes "12" and the result is "10:00:00.12+02:00". With
  // ".000Z" the dot goes too, leaving "Z".
  size_t end = dot + 1;
  while (end < ts.size() && ts[end] >= '0' && ts[end] <= '9') ++end;
  std::string frac(ts.substr(dot + 1, end - dot - 1));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::string(ts.substr(0, dot)) + (frac.empty() ? "" : "." + frac) + std::string(ts.substr(end));
}

// Cuts at the first two spaces only, so the content keeps its own spaces and its newline: "<ts>
// stdout a b\n" gives the log "a b\n". An error can leave `msg` partly filled, with the time set
// but no stream.
base::Status ParseCRILog(std::string_view line, LogMessage* msg) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return base::InvalidArgument("timestamp is not found");
  auto ts = metav1::Time::ParseRFC3339(line.substr(0, sp));
  if (!ts.ok()) {
    return base::InvalidArgument(fmt::format("unexpected timestamp format {}: {}", Quote("2006-01-02T15:04:05.999999999Z07:00"),
                                             ts.status().message()));
  }
  msg->timestamp = ToTimePoint(*ts);
  msg->timestamp_text = TrimFraction(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return base::InvalidArgument("stream type is not found");
  std::string_view stream = rest.substr(0, sp2);
  if (stream != "stdout" && stream != "stderr") {
    return base::InvalidArgument(fmt::format("unexpected stream type {}", Quote(stream)));
  }
  msg->stream = std::string(stream);
  msg->log = std::string(rest.substr(sp2 + 1));
  return base::OkStatus();
}

// Bad JSON and a bad time end in the same error. The stream name is not checked here: an unknown
// one gets through to LogWriter::Write, whose error ends the read, while a CRI line with an
// unknown stream is refused at parsing.
base::Status ParseDockerJSONLog(std::string_view line, LogMessage* msg) {
  DockerJSONLog l;
  base::Status s = machinery::reflect::FromJson(line, &l);
  metav1::Time t;
  if (s.ok() && l.Time) {
    auto parsed = metav1::Time::ParseRFC3339(*l.Time);
    if (parsed.ok()) {
      t = *parsed;
    } else {
      s = parsed.status();
    }
  }
  if (!s.ok()) {
    return base::InvalidArgument(fmt::format("failed with {} to unmarshal log {}", s.message(), Quote(line)));
  }
  // The zero time stands for a line without a stamp and must not reach ToTimePoint: year 1 lies
  // far beyond the roughly 292 years around 1970 that 64-bit nanoseconds can hold. The test also
  // guards `*l.Time` below, which has no value when the field was absent.
  msg->timestamp = t.IsZero() ? Clock::time_point{} : ToTimePoint(t);
  msg->timestamp_text = t.IsZero() ? "0001-01-01T00:00:00Z" : TrimFraction(*l.Time);
  msg->stream = l.Stream;
  msg->log = l.Log;
  return base::OkStatus();
}

using ParseFunc = base::Status (*)(std::string_view, LogMessage*);

// Tries each parser on a whole line and returns the first that accepts it. The parsed result is
// thrown away, so Copy parses that first line a second time. A JSON line fails the CRI parser
// because the text before its first space is no timestamp.
base::Result<ParseFunc> GetParseFunc(std::string_view line) {
  for (ParseFunc f : {&ParseCRILog, &ParseDockerJSONLog}) {
    LogMessage scratch;
    if (f(line, &scratch).ok()) return f;
  }
  return base::InvalidArgument(fmt::format("unsupported log format: {}", Quote(line)));
}

// Holds references to both writers, so they must outlive it, and a single budget that both streams
// draw on.
class LogWriter {
 public:
  LogWriter(machinery::util::framer::Writer& out, machinery::util::framer::Writer& err, const LogOptions& opts)
      : out_(out), err_(err), opts_(opts),
        remain_(opts.bytes >= 0 ? opts.bytes : std::numeric_limits<int64_t>::max()) {}

  base::Status Write(const LogMessage& msg) {
    // Only strictly older lines are dropped; one stamped exactly at `since` is written. Dropped
    // lines cost nothing from the byte budget.
    if (msg.timestamp < opts_.since) return base::OkStatus();
    std::string line = opts_.timestamp ? msg.timestamp_text + " " + msg.log : msg.log;
    // The time stamp prefix counts towards the limit, and the last line may be cut in the middle.
    // With a limit of 10, "hello\n" takes 6 and leaves 4, so "world\n" goes out as "worl".
    if (static_cast<int64_t>(line.size()) > remain_) line.resize(static_cast<size_t>(remain_));
    machinery::util::framer::Writer* w = nullptr;
    if (msg.stream == "stdout") w = &out_;
    if (msg.stream == "stderr") w = &err_;
    if (!w) return base::InvalidArgument(fmt::format("unexpected stream type {}", Quote(msg.stream)));
    auto r = w->Write(line);
    // Charged before the status is looked at, so bytes that a failing write did deliver still
    // count.
    remain_ -= static_cast<int64_t>(r.n);
    if (!r.status.ok()) return r.status;
    if (r.n < line.size()) return base::Status(kErrShortWrite);
    // A signal rather than a failure: Copy turns it into Step::kDone. It is also raised when a
    // line uses up the budget exactly.
    if (remain_ <= 0) return base::Status(kErrMaximumWrite);
    return base::OkStatus();
  }

 private:
  machinery::util::framer::Writer& out_;
  machinery::util::framer::Writer& err_;
  const LogOptions opts_;
  int64_t remain_;
};

LogOptions NewLogOptions(const v1::PodLogOptions& o, Clock::time_point now) {
  LogOptions l;
  l.follow = o.Follow;
  l.timestamp = o.Timestamps;
  if (o.TailLines) l.tail = *o.TailLines;
  if (o.LimitBytes) l.bytes = *o.LimitBytes;
  if (o.SinceSeconds) l.since = now - std::chrono::seconds(*o.SinceSeconds);
  // With both limits given, the later one wins. At 12:00:00, SinceSeconds of 60 gives 11:59:00,
  // and a SinceTime of 11:30:00 leaves that in place.
  if (o.SinceTime) {
    auto t = ToTimePoint(*o.SinceTime);
    if (t > l.since) l.since = t;
  }
  return l;
}

using Fd = base::UniqueFd;

// Waits for the file to grow: true to read on; false (with the error, or OK
// when the container stopped) to end.
base::Result<bool> WaitLogs(int inotify_fd, const ContainerRunning& running) {
  int retries = 5;
  for (;;) {
    pollfd p{inotify_fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 5000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      base::LogError("Fsnotify watch error: {}, {} error retries remaining", std::strerror(errno), retries);
      // Five failed polls are retried and the sixth ends the wait. Interrupted calls are not
      // counted, and the count starts afresh with each call of WaitLogs.
      if (retries-- == 0) return base::Internal(std::string("watch error: ") + std::strerror(errno));
      continue;
    }
    if (rc > 0) {
      // The buffer is aligned because inotify_event structs are read from it in place. One read
      // may return several events, each followed by `len` bytes of name, hence the stepping by
      // both sizes.
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      bool wrote = false;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->mask == IN_MODIFY) {
          wrote = true;
        } else {
          base::LogError("Unexpected fsnotify event: {:#x}, retrying...", ev->mask);
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // Several writes seen in one batch need only one return, since the next Copy reads up to the
      // file's end anyway.
      if (wrote) return true;
      continue;
    }
    // Reached only when 5 s passed without an event, so `running` is not asked while the log keeps
    // growing.
    auto r = running();
    if (!r.ok()) return r.status();
    if (!*r) return false;
  }
}

}  // namespace

struct LogCursor::State {
  std::string path;
  Fd f;
  Fd watcher;
  LogOptions opts;
  // Empty until the first Copy, because Open is not given the writers. It is then kept, so the
  // byte limit covers the whole read and not each call.
  std::optional<LogWriter> writer;
  ParseFunc parse = nullptr;
  std::string pending;  // bytes of the line being read
  LogMessage msg;       // reused for every line
};

LogCursor::LogCursor(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
LogCursor::~LogCursor() = default;

base::Result<std::unique_ptr<LogCursor>> LogCursor::Open(const std::string& path, const v1::PodLogOptions& options) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->f = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (s->f.get() < 0) return base::NotFound(fmt::format("failed to open log file {}: {}", Quote(path), std::strerror(errno)));
  // The clock is read once, so a SinceSeconds limit stays fixed while the file is followed.
  s->opts = NewLogOptions(options, Clock::now());
  // Tail lines are counted before the since filter is applied, so a tail of 10 with a since limit
  // may yield fewer than 10 lines.
  auto start = pkg::util::tail::FindTailLineStartIndex(s->f.get(), s->opts.tail);
  if (!start.ok()) {
    return base::Internal(fmt::format("failed to tail {} lines of log file {}: {}", s->opts.tail, Quote(path),
                                      start.status().message()));
  }
  if (::lseek(s->f.get(), *start, SEEK_SET) < 0) {
    return base::Internal(fmt::format("failed to seek {} in log file {}: {}", *start, Quote(path), std::strerror(errno)));
  }
  return std::unique_ptr<LogCursor>(new LogCursor(std::move(s)));
}

bool LogCursor::follow() const { return s_->opts.follow; }
const std::string& LogCursor::path() const { return s_->path; }

void LogCursor::Finished() const {
  if (!s_->pending.empty()) base::LogWarning("Incomplete line in log file {}: {}", Quote(s_->path), Quote(s_->pending));
  UNICORV_V(2)("Finish parsing log file {}", Quote(s_->path));
}

base::Result<LogCursor::Step> LogCursor::Copy(machinery::util::framer::Writer& out, machinery::util::framer::Writer& err,
                                              size_t max_read, const std::function<bool()>& full) {
  State& st = *s_;
  if (!st.writer) st.writer.emplace(out, err, st.opts);
  size_t read = 0;
  char buf[4096];
  for (;;) {
    if (full && full()) return Step::kMore;
    auto nl = st.pending.find('\n');
    if (nl == std::string::npos) {
      // Checked only when no whole line is left in `pending`, so lines already read are delivered
      // first. Reads are up to 4096 bytes, so the limit can be passed: with 5000, two full reads
      // take 8192 before kMore.
      if (read >= max_read) return Step::kMore;
      ssize_t n = ::read(st.f.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Internal(fmt::format("failed to read log file {}: {}", Quote(st.path), std::strerror(errno)));
      }
      if (n == 0) return Step::kEnd;  // a following reader keeps the unfinished line
      st.pending.append(buf, static_cast<size_t>(n));
      read += static_cast<size_t>(n);
      continue;
    }
    // The newline stays with the line and so reaches the writer. From "ab\ncd" this takes "ab\n"
    // and leaves "cd" pending.
    std::string line = st.pending.substr(0, nl + 1);
    st.pending.erase(0, nl + 1);
    if (!st.parse) {
      auto p = GetParseFunc(line);
      // A first line that fits neither format ends the read, whereas a later line that fails to
      // parse is only logged and skipped.
      if (!p.ok()) return base::InvalidArgument(fmt::format("failed to get parse function: {}", p.status().message()));
      st.parse = *p;
    }
    LogMessage& msg = st.msg;
    msg.Reset();
    if (auto e = st.parse(line, &msg); !e.ok()) {
      base::LogError("Failed with err {} when parsing log for log file {}: {}", e.message(), Quote(st.path), Quote(line));
      continue;
    }
    if (auto e = st.writer->Write(msg); !e.ok()) {
      if (base::Is(e, kErrMaximumWrite)) {
        UNICORV_V(2)("Finish parsing log file {}, hit bytes limit {}(bytes)", Quote(st.path), st.opts.bytes);
        return Step::kDone;
      }
      base::LogError("Failed with err {} when writing log for log file {}: {}", e.message(), Quote(st.path),
                     MessageText(msg));
      return e;
    }
  }
}

base::Result<int> LogCursor::WatchFd() {
  if (s_->watcher.get() >= 0) return s_->watcher.get();
  Fd w(::inotify_init1(IN_CLOEXEC));
  if (w.get() < 0) {
    return base::ErrnoStatus(errno, fmt::format("could not create a watcher for log file {}", Quote(s_->path)));
  }
  if (::inotify_add_watch(w.get(), s_->path.c_str(), IN_MODIFY) < 0) {
    return base::Internal(fmt::format("failed to watch file {}: {}", Quote(s_->path), std::strerror(errno)));
  }
  // Stored only once the watch is in place, so after a failure the next call starts again from
  // nothing instead of returning a descriptor that watches no file.
  s_->watcher = std::move(w);
  return s_->watcher.get();
}

std::string BuildContainerLogsPath(const std::string& container_name, int restart_count) {
  return fmt::format("{}_{}.log", container_name, restart_count);
}

base::Status ReadLogs(const std::string& path, const v1::PodLogOptions& options, machinery::util::framer::Writer& out,
                      machinery::util::framer::Writer& err, const ContainerRunning& running) {
  UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<LogCursor> cursor, LogCursor::Open(path, options));
  bool watching = false;
  // Set when the container is found stopped. The loop then runs Copy once more, to pick up what
  // was written before the stop, and leaves at the next kEnd without waiting again.
  bool stopped = false;
  for (;;) {
    UNICORV_ASSIGN_OR_RETURN(LogCursor::Step step, cursor->Copy(out, err, std::numeric_limits<size_t>::max(), {}));
    if (step == LogCursor::Step::kDone) return base::OkStatus();
    if (step == LogCursor::Step::kMore) continue;
    if (!cursor->follow() || stopped) {
      if (!cursor->follow()) cursor->Finished();
      return base::OkStatus();
    }
    // Following: the unfinished line stays pending and is read whole once
    // its end arrives.
    UNICORV_ASSIGN_OR_RETURN(int watcher, cursor->WatchFd());
    if (!watching) {
      // What was written between the end just read and the watch's start
      // sends no event: read once more.
      watching = true;
      continue;
    }
    // While the log is quiet, an empty write asks the reader whether it
    // is still there: a follow ends with the request that asked for it.
    auto more = WaitLogs(watcher, [&]() -> base::Result<bool> {
      if (auto r = out.Write({}); !r.status.ok()) return r.status;
      if (&err != &out) {
        if (auto r = err.Write({}); !r.status.ok()) return r.status;
      }
      return running();
    });
    if (!more.ok()) return more.status();
    // Stopped: what it wrote last is copied, then the end.
    if (!*more) stopped = true;
  }
}

}  // namespace unicorv::pkg::corvlet::corvruntime
